// Expected encodings for the format tests, written with the test-side DER helpers rather than
// the toolkit's engine, so that they do not come from the code under test.
#pragma once

#include "Asn1TestSupport.h"
#include "FormatsTestSupport.h"

namespace formats_test {

using asn1test::Cat;
using asn1test::Tlv;

// Object identifiers of the formats, as DER content octets.
inline const Bytes kOidRSASignedData = FromHex("2a864886f70d010702");
inline const Bytes kOidRSAData = FromHex("2a864886f70d010701");
inline const Bytes kOidEnvelopedData = FromHex("2a864886f70d010703");
inline const Bytes kOidSM2SignedData = FromHex("2a811ccf550601040202");
inline const Bytes kOidSM2Data = FromHex("2a811ccf550601040201");
inline const Bytes kOidSM2EnvelopedData = FromHex("2a811ccf550601040203");
inline const Bytes kOidSM3 = FromHex("2a811ccf55018311");
inline const Bytes kOidSM2Signature = FromHex("2a811ccf5501822d01");
inline const Bytes kOidSM2Encryption = FromHex("2a811ccf5501822d03");
inline const Bytes kOidSM4 = FromHex("2a811ccf550168");
inline const Bytes kOidSHA256 = FromHex("608648016503040201");
inline const Bytes kOidRSAEncryption = FromHex("2a864886f70d010101");
inline const Bytes kNull = FromHex("0500");

inline Bytes AlgorithmIdentifier(const Bytes& oid)
{
    return Tlv(0x30, Cat({Tlv(0x06, oid), kNull}));
}

} // namespace formats_test
