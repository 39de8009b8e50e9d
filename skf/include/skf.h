/* The GM/T 0016 smart-key interface (SKF) of MorrelSKF.so: its types, codes, structures and the
 * 78 functions, plus GetAuthCode. Valid C99 and C++; it needs no other header of this project.
 * The integer types keep the widths of the standard's Windows targets: ULONG and DWORD are 32
 * bits, BOOL is int, and handles are void pointers. Structures use natural alignment (32-bit
 * members at multiples of 4), and the checks at the end hold the offsets callers rely on. */
#ifndef MORRELSKF_SKF_H
#define MORRELSKF_SKF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SKFTypes.h includes this header next to platform/core/WinTypes.h. C++ accepts a repeated typedef
   only when both name the same type, so a name the two headers share has to change in both at
   once. */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
/* Fixed at 32 bits because `long` is 64 bits wide on 64-bit Linux; using it here would shift every
   structure member behind a ULONG or LONG. */
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef char* LPSTR;
typedef int BOOL;
typedef void* HANDLE;
/* The three handle types below are all plain void pointers to the compiler, so passing an
   application handle where a container handle belongs compiles without a word. Only the parameter
   names tell the kinds apart. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef __cplusplus
#ifndef TRUE
/* Defined for C only, and only when no earlier header has done so; C++ code gets neither macro
   from here. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#endif

/* Results. */
#define SAR_OK 0x00000000
/* The failure codes run without a gap from 0x0A000001 to 0x0A000032. Success is the only zero, so
   a result is tested against SAR_OK and not as a truth value: `if (SKF_...)` is taken on failure. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNTERR 0x0A00001B
#define SAR_CERTNOTFOUNTERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* Algorithm identifiers. */
#define SGD_SM1_ECB 0x00000101
/* A block cipher identifier is a family in the second byte (1, 2 or 4) plus one bit for the mode:
   01 ECB, 02 CBC, 04 CFB, 08 OFB, 10 MAC. SMS4 in CBC is thus 0x0400 | 0x02 = 0x0402. Combining
   identifiers of two families loses which mode belongs to which: 0x0101 | 0x0202 gives 0x0303, the
   same as all four ECB and CBC identifiers of both. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SSF33_CFB 0x00000204
#define SGD_SSF33_OFB 0x00000208
#define SGD_SSF33_MAC 0x00000210
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_SMS4_CFB 0x00000404
#define SGD_SMS4_OFB 0x00000408
#define SGD_SMS4_MAC 0x00000410
#define SGD_RSA 0x00010000
/* The asymmetric identifiers use the bits from 16 up for the family, and the three SM2 values
   differ in one bit of the second byte. They share no bit with SGD_RSA. */
#define SGD_SM2_1 0x00020100
#define SGD_SM2_2 0x00020200
#define SGD_SM2_3 0x00020400
/* The digest identifiers reuse the low bits that mark modes in the cipher identifiers: SGD_SM3 is
   0x1, the bit that also means ECB. A value is therefore meaningful only together with the place
   it is used, such as AlgHashCap or SKF_DigestInit. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* PIN types, device states and events. */
#define ADMIN_TYPE 0
/* The administrator is 0, so a PIN type left zeroed does not mean "unset"; it selects the
   administrator's PIN. */
#define USER_TYPE 1
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
#define DEV_UNKNOW_STATE 0x00000002

/* Access rights of files. */
#define SECURE_NEVER_ACCOUNT 0x00000000
/* Rights combine as bits: administrator or user is 0x01 | 0x10 = 0x11, and SECURE_ANYONE_ACCOUNT
   (0xFF) contains both. SECURE_NEVER_ACCOUNT is zero, so it has to be compared for equality; a bit
   test can't find it. */
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
#define SECURE_ANYONE_ACCOUNT 0x000000FF

#define MAX_IV_LEN 32
/* This is the size of the FileName array, so a name stored there with its NUL has at most 31
   characters. */
#define MAX_FILE_NAME_SIZE 32
/* In bytes: 256 bytes hold a 2048-bit modulus, the largest these structures can carry. The ECC
   limits below are in bits instead and are divided by 8 where arrays are declared, 512 bits making
   64 bytes. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

/* Two single bytes, so the structure has size 2 and no alignment needs. That is why Manufacturer
   in DEVINFO starts at offset 2. */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* The caller supplies the memory that SKF_GetDevInfo fills, so the size of 296 bytes is part of
   the interface: if it grew, the library would write beyond the structure of a program built
   against the smaller one. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    /* The members before this one end at byte 198 and a ULONG needs a multiple of 4, so two
       padding bytes put it at 200. Packing the structure to one byte would move this and all later
       members down by two. */
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    /* The checks below pin AlgSymCap at 200 and DevAuthAlgId at 212; the order of the two members
       between them rests on this declaration alone. */
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* The size is 268 bytes whatever the key length, as the arrays are dimensioned for the largest
   key. BitLen tells how much of Modulus counts: a 1024-bit key needs 128 of its 256 bytes. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* The first four members repeat RSAPUBLICKEYBLOB at the same offsets, so the private parts begin
   at 268, exactly where the public structure ends. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    /* The primes and the values derived from them are half as long as the modulus, hence 128 bytes
       each. Five such arrays follow PrivateExponent: 524 + 5 * 128 = 1164, the full size. */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* Each coordinate has room for 512 bits, so a 256-bit key needs only 32 of the 64 bytes. BitLen
   states the key's length; the array size does not. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* The cipher's bytes run on past the structure: CipherLen of them from Cipher. */
typedef struct Struct_ECCCIPHERBLOB {
    /* There is no bit length here, unlike in the key structures; the reader has to know the curve
       from the key used with it. */
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    /* One element stands for a variable tail, since C++ has no flexible array members. A buffer
       needs offsetof(Cipher) + CipherLen bytes, so 164 + 16 = 180 for 16 bytes of cipher. sizeof
       gives 168, because three padding bytes follow the single element, and is too little for
       longer data. */
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Two fixed halves of 64 bytes and no length member, so a signature takes 128 bytes in this form
   even for a shorter key. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

typedef struct Struct_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    /* This has to stay the last member, because its cipher bytes run on past the end. They start
       at 208 + 164 = 372, so an envelope with 16 cipher bytes occupies 388 bytes; copying only
       sizeof(ENVELOPEDKEYBLOB), which is 376, would cut it short. */
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    /* The number of bytes of IV in use; it can't exceed MAX_IV_LEN, the room the array has. */
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[MAX_FILE_NAME_SIZE];
    ULONG FileSize;
    /* Both rights members take the SECURE_ values above, as do the rights given to SKF_CreateFile. */
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#ifdef __cplusplus
/* Turns each layout rule into a compile error, with the tag as the message. */
#define SKF_LAYOUT_CHECK(cond, tag) static_assert(cond, #tag)
#else
/* C99 has no static assertion, so a false condition declares an array type of size -1, which the
   compiler must reject. The tag becomes part of the type's name and so has to be a valid
   identifier and differ from the other tags. */
#define SKF_LAYOUT_CHECK(cond, tag) typedef char skf_layout_check_##tag[(cond) ? 1 : -1]
#endif
/* The later checks build on this one: with a ULONG of 8 bytes nearly every offset below would be
   wrong. */
SKF_LAYOUT_CHECK(sizeof(ULONG) == 4, ulong_is_32_bits);
SKF_LAYOUT_CHECK(sizeof(VERSION) == 2, version_size);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, Manufacturer) == 2, devinfo_manufacturer);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, Issuer) == 66, devinfo_issuer);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, Label) == 130, devinfo_label);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, SerialNumber) == 162, devinfo_serial);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, HWVersion) == 194, devinfo_hwversion);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, FirmwareVersion) == 196, devinfo_firmware);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, AlgSymCap) == 200, devinfo_algsymcap);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, DevAuthAlgId) == 212, devinfo_devauth);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, TotalSpace) == 216, devinfo_totalspace);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, MaxBufferSize) == 228, devinfo_maxbuffer);
SKF_LAYOUT_CHECK(offsetof(DEVINFO, Reserved) == 232, devinfo_reserved);
SKF_LAYOUT_CHECK(sizeof(DEVINFO) == 296, devinfo_size);
SKF_LAYOUT_CHECK(sizeof(RSAPUBLICKEYBLOB) == 268, rsa_public_size);
SKF_LAYOUT_CHECK(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264, rsa_public_exponent);
SKF_LAYOUT_CHECK(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268, rsa_private_exponent);
SKF_LAYOUT_CHECK(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524, rsa_prime1);
SKF_LAYOUT_CHECK(offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652, rsa_prime2);
SKF_LAYOUT_CHECK(offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780, rsa_prime1_exponent);
SKF_LAYOUT_CHECK(offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908, rsa_prime2_exponent);
SKF_LAYOUT_CHECK(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036, rsa_coefficient);
SKF_LAYOUT_CHECK(sizeof(RSAPRIVATEKEYBLOB) == 1164, rsa_private_size);
SKF_LAYOUT_CHECK(sizeof(ECCPUBLICKEYBLOB) == 132, ecc_public_size);
SKF_LAYOUT_CHECK(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68, ecc_public_y);
SKF_LAYOUT_CHECK(sizeof(ECCPRIVATEKEYBLOB) == 68, ecc_private_size);
SKF_LAYOUT_CHECK(sizeof(ECCSIGNATUREBLOB) == 128, ecc_signature_size);
SKF_LAYOUT_CHECK(offsetof(ECCCIPHERBLOB, HASH) == 128, ecc_cipher_hash);
SKF_LAYOUT_CHECK(offsetof(ECCCIPHERBLOB, CipherLen) == 160, ecc_cipher_length);
/* The offset is checked rather than the size, because buffers are computed from where the cipher
   bytes start. */
SKF_LAYOUT_CHECK(offsetof(ECCCIPHERBLOB, Cipher) == 164, ecc_cipher_bytes);
SKF_LAYOUT_CHECK(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12, enveloped_private);
SKF_LAYOUT_CHECK(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, enveloped_public);
/* 76 for the start of PubKey plus its 132 bytes. */
SKF_LAYOUT_CHECK(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, enveloped_cipher);
SKF_LAYOUT_CHECK(offsetof(BLOCKCIPHERPARAM, IVLen) == 32, cipher_param_ivlen);
SKF_LAYOUT_CHECK(sizeof(BLOCKCIPHERPARAM) == 44, cipher_param_size);
SKF_LAYOUT_CHECK(offsetof(FILEATTRIBUTE, FileSize) == 32, file_attribute_size_field);
SKF_LAYOUT_CHECK(sizeof(FILEATTRIBUTE) == 44, file_attribute_size);
#undef SKF_LAYOUT_CHECK

/* Each function, and a pointer type of the same name with PFN_ before it for callers that
 * look the functions up by name. */
#define SKF_FUNCTION(name, params)                                                                 \
    ULONG name params;                                                                             \
    typedef ULONG(*PFN_##name) params

/* Device management. */
SKF_FUNCTION(SKF_WaitForDevEvent, (LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent));
/* The macro writes the prototype and PFN_SKF_CancelWaitForDevEvent together, so the two can't
   drift apart. Parameters come in their own parentheses to pass as one macro argument despite
   commas, and `(void)` is spelled out since empty parentheses in C99 would switch off argument
   checking. As SKF_WaitForDevEvent blocks its caller, a cancel has to come from another thread. */
SKF_FUNCTION(SKF_CancelWaitForDevEvent, (void));
/* Lengths passed through a pointer, like pulSize, carry the buffer's capacity in and the needed or
   written size out, so the variable must be set before the call. Lengths passed by value describe
   input only. */
SKF_FUNCTION(SKF_EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG* pulSize));
/* Strings are taken as non-const LPSTR throughout, so C++ callers need a writable array or a cast
   to pass a literal. */
SKF_FUNCTION(SKF_ConnectDev, (LPSTR szName, DEVHANDLE* phDev));
SKF_FUNCTION(SKF_DisConnectDev, (DEVHANDLE hDev));
/* Takes the device's name rather than a handle, so it can be asked without connecting first. */
SKF_FUNCTION(SKF_GetDevState, (LPSTR szDevName, ULONG* pulDevState));
SKF_FUNCTION(SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel));
SKF_FUNCTION(SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO* pDevInfo));
SKF_FUNCTION(SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut));
SKF_FUNCTION(SKF_UnlockDev, (DEVHANDLE hDev));
SKF_FUNCTION(SKF_Transmit, (DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                            ULONG* pulDataLen));

/* Access control. */
SKF_FUNCTION(SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen));
SKF_FUNCTION(SKF_DevAuth, (DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen));
SKF_FUNCTION(SKF_ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                             LPSTR szNewPin, ULONG* pulRetryCount));
SKF_FUNCTION(SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                              ULONG* pulRemainRetryCount, BOOL* pbDefaultPin));
SKF_FUNCTION(SKF_VerifyPIN,
             (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount));
/* There is no PIN type here: the administrator's PIN comes first and the user's new one second.
   Both are LPSTR, so swapping them still compiles. */
SKF_FUNCTION(SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                              ULONG* pulRetryCount));
SKF_FUNCTION(SKF_ClearSecureState, (HAPPLICATION hApplication));

/* Application management. */
SKF_FUNCTION(SKF_CreateApplication,
             (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
              LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
              HAPPLICATION* phApplication));
/* Here szAppName is the buffer that receives the list, although the same parameter name is an
   input in the calls that follow. */
SKF_FUNCTION(SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize));
SKF_FUNCTION(SKF_DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName));
SKF_FUNCTION(SKF_OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication));
SKF_FUNCTION(SKF_CloseApplication, (HAPPLICATION hApplication));

/* File management. */
SKF_FUNCTION(SKF_CreateFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                              ULONG ulReadRights, ULONG ulWriteRights));
SKF_FUNCTION(SKF_DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName));
SKF_FUNCTION(SKF_EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize));
SKF_FUNCTION(SKF_GetFileInfo,
             (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo));
/* ulSize is what the caller asks for and *pulOutLen what was delivered, so the data's length must
   be taken from the latter. */
SKF_FUNCTION(SKF_ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                            ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen));
SKF_FUNCTION(SKF_WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                             BYTE* pbData, ULONG ulSize));

/* Container management. */
SKF_FUNCTION(SKF_CreateContainer,
             (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer));
SKF_FUNCTION(SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName));
SKF_FUNCTION(SKF_OpenContainer,
             (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer));
SKF_FUNCTION(SKF_CloseContainer, (HCONTAINER hContainer));
SKF_FUNCTION(SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize));
SKF_FUNCTION(SKF_GetContainerType, (HCONTAINER hContainer, ULONG* pulContainerType));
/* bSignFlag chooses between the container's signing certificate and its encryption certificate; an
   export has to pass the same flag to get the same one back. */
SKF_FUNCTION(SKF_ImportCertificate,
             (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen));
SKF_FUNCTION(SKF_ExportCertificate,
             (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen));

/* Cryptographic services. */
SKF_FUNCTION(SKF_GenRandom, (DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen));
/* Fills a private key structure in the caller's memory, so the caller has to erase it after use.
   SKF_GenRSAKeyPair below hands out only the public half and works on a container. */
SKF_FUNCTION(SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob));
SKF_FUNCTION(SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob));
SKF_FUNCTION(SKF_ImportRSAKeyPair,
             (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
              BYTE* pbEncryptedData, ULONG ulEncryptedDataLen));
SKF_FUNCTION(SKF_RSASignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                               BYTE* pbSignature, ULONG* pulSignLen));
/* Verification needs only a public key, so it takes a device handle and a key structure and no
   container has to be open. */
SKF_FUNCTION(SKF_RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                             ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen));
/* Gives two results: the session key wrapped under pPubKey in pbData, and a handle to that key in
   phSessionKey, which the caller has to release. */
SKF_FUNCTION(SKF_RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId,
                                       RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen,
                                       HANDLE* phSessionKey));
SKF_FUNCTION(SKF_ExtRSAPubKeyOperation,
             (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen,
              BYTE* pbOutput, ULONG* pulOutputLen));
SKF_FUNCTION(SKF_ExtRSAPriKeyOperation,
             (DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen,
              BYTE* pbOutput, ULONG* pulOutputLen));
SKF_FUNCTION(SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob));
SKF_FUNCTION(SKF_ImportECCKeyPair, (HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob));
SKF_FUNCTION(SKF_ECCSignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                               PECCSIGNATUREBLOB pSignature));
SKF_FUNCTION(SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                             ULONG ulDataLen, PECCSIGNATUREBLOB pSignature));
SKF_FUNCTION(SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId,
                                       ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                       HANDLE* phSessionKey));
/* No capacity is passed for pCipherText, so the caller must size it beforehand. SM2 cipher data is
   as long as the plain text: 100 bytes need 164 + 100 = 264. */
SKF_FUNCTION(SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                 BYTE* pbPlainText, ULONG ulPlainTextLen,
                                 PECCCIPHERBLOB pCipherText));
SKF_FUNCTION(SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                 PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                 ULONG* pulPlainTextLen));
SKF_FUNCTION(SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                              ULONG ulDataLen, PECCSIGNATUREBLOB pSignature));
SKF_FUNCTION(SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                                ULONG ulDataLen, PECCSIGNATUREBLOB pSignature));
/* First of three steps: the sponsor gets an agreement handle and a temporary public key here, the
   responder answers with SKF_GenerateAgreementDataAndKeyWithECC, and the sponsor finishes with
   SKF_GenerateKeyWithECC. The handle must be kept until that last step. */
SKF_FUNCTION(SKF_GenerateAgreementDataWithECC,
             (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
              BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle));
SKF_FUNCTION(SKF_GenerateAgreementDataAndKeyWithECC,
             (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
              ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
              BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen,
              HANDLE* phKeyHandle));
SKF_FUNCTION(SKF_GenerateKeyWithECC,
             (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
              HANDLE* phKeyHandle));
/* pbBlob receives an RSAPUBLICKEYBLOB (268 bytes) or an ECCPUBLICKEYBLOB (132 bytes) depending on
   the container's key type, so the caller has to know the type before reading it. */
SKF_FUNCTION(SKF_ExportPublicKey,
             (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen));
SKF_FUNCTION(SKF_ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                                    ULONG ulWrapedLen, HANDLE* phKey));
/* No key length is passed; the number of bytes read from pbKey can only follow from ulAlgID, so
   the two must match. */
SKF_FUNCTION(SKF_SetSymmKey, (DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey));
/* The 44-byte parameter structure goes by value here and in SKF_DecryptInit, but by pointer in
   SKF_MacInit. Declarations in other languages must keep that difference. */
SKF_FUNCTION(SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam));
SKF_FUNCTION(SKF_Encrypt, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                           ULONG* pulEncryptedLen));
/* After SKF_EncryptInit, data goes either through one SKF_Encrypt or through a run of updates
   closed by SKF_EncryptFinal. Decryption, digests and MACs follow the same pattern. */
SKF_FUNCTION(SKF_EncryptUpdate, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                 BYTE* pbEncryptedData, ULONG* pulEncryptedLen));
SKF_FUNCTION(SKF_EncryptFinal,
             (HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen));
SKF_FUNCTION(SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam));
SKF_FUNCTION(SKF_Decrypt, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                           BYTE* pbData, ULONG* pulDataLen));
SKF_FUNCTION(SKF_DecryptUpdate, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                 BYTE* pbData, ULONG* pulDataLen));
SKF_FUNCTION(SKF_DecryptFinal,
             (HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen));
/* pPubKey and pucID serve the SM2 signature digest, which hashes the signer's identity and public
   key ahead of the message; a plain digest does not need them. */
SKF_FUNCTION(SKF_DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                              unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash));
SKF_FUNCTION(SKF_Digest, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                          ULONG* pulHashLen));
SKF_FUNCTION(SKF_DigestUpdate, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen));
SKF_FUNCTION(SKF_DigestFinal, (HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen));
SKF_FUNCTION(SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac));
SKF_FUNCTION(SKF_Mac,
             (HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen));
SKF_FUNCTION(SKF_MacUpdate, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen));
SKF_FUNCTION(SKF_MacFinal, (HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen));
/* For session key, digest and MAC handles. Devices, applications and containers have closing
   functions of their own: SKF_DisConnectDev, SKF_CloseApplication and SKF_CloseContainer. */
SKF_FUNCTION(SKF_CloseHandle, (HANDLE hHandle));

/* The library's fixed 30-byte authentication code. */
#define SKF_AUTH_CODE_LEN 30
/* Going through the same macro gives this one a PFN_GetAuthCode as well. The code is bytes with a
   length, not a string, so the buffer needs SKF_AUTH_CODE_LEN bytes and no NUL should be expected. */
SKF_FUNCTION(GetAuthCode, (BYTE* pbAuthCode, ULONG* pulLen));

#undef SKF_FUNCTION

#ifdef __cplusplus
}
#endif

#endif /* MORRELSKF_SKF_H */
