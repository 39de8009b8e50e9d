/*
 * Checks the signature fields of a document and prints what it found, or removes signatures from
 * it. Checking walks the blank fields and then the signed ones, printing for each a tab-separated
 * record and an indented line of words. Two flags gather the verdict over the signed fields, one
 * for integrity and one for signer trust, and become the exit status at the end. Removal picks its
 * target by mode and reduces the outcome to 0 or 1. Both commands read field names through the
 * same helper, which takes the engine's lock itself.
 */
#include "tools/zelvane-pdftool/SignatureCommands.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/engine/PdfSigInfo.h"
#include "pdf/signing/SignatureRemoval.h"
#include "platform/core/StringConv.h"
#include "tools/zelvane-pdftool/OpenPdf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/objects.h>
#include <string>

using namespace zelvane;

namespace {

// Lets a unique_ptr drop the info on each way out of the loop body, the early continues included.
struct SigInfoFree {
    void operator()(PdfSigInfo* i) const { pdf_drop_sig_info(i); }
};

// Reads only the widget's own /T entry, so names of parent fields are not part of the result. The
// lock is held because a fz_context must not be used by two threads at once.
std::string FieldName(PdfEngineImpl* engine, PdfSignature* sig)
{
    std::lock_guard<LibraryLock> lock(engine->Lock());
    fz_context* ctx = engine->Ctx();
    std::string name;
    FzGuard(ctx, [&] { name = pdf_dict_get_text_string(ctx, sig->widget, PDF_NAME(T)); });
    return name;
}

// Texts from a file go out without control characters, so a line stays one line.
std::string Printable(const std::string& text)
{
    std::string out;
    // The cast keeps UTF-8 bytes from 0x80 up: as a signed char they would be negative and pass
    // for control characters. A tab, which separates the record's columns, is replaced: "a<TAB>b"
    // gives "a?b".
    for (char c : text)
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out;
}

} // namespace

// What a field's codes mean, in words, for the line under it.
const char* StatusWords(int status)
{
    switch (status) {
    case SIG_STATUS_VALID: return "intact";
    case SIG_STATUS_VALID_REPAIRED: return "intact, but the document was changed after it";
    case SIG_STATUS_INVALID: return "altered: the signed bytes or the signature do not match";
    case SIG_STATUS_UNSIGNED: return "an empty signature field";
    default: return "of a kind this program cannot check";
    }
}

const char* CertificateWords(ErrorCode certStatus)
{
    if (certStatus == VELM_OK) return "signer's certificate chains to a root of the ROOT store";
    if (certStatus == VELM_E_CHAIN_TIME_INVALID)
        return "a certificate of the signer's chain is outside its validity";
    if (certStatus == VELM_E_CHAIN_INCOMPLETE)
        return "signer unknown: the chain does not reach a root of the ROOT store";
    if (certStatus == VELM_E_CHAIN_SIGNATURE_INVALID)
        return "a certificate of the signer's chain has a bad signature";
    return "the signer's certificate does not hold";
}

const char* TimeStampWords(const TimeStampInfo* ts)
{
    if (ts == nullptr) return "no time stamp";
    // Flags are tested in order of weight: with both a mismatch and an untrusted authority set,
    // only the mismatch is reported. Any other nonzero flag ends at the last return.
    if (ts->flags == 0) return "time stamp valid";
    if ((ts->flags & TIMESTAMP_IMPRINT_MISMATCH) != 0) return "the time stamp is for other data";
    if ((ts->flags & TIMESTAMP_TSA_UNTRUSTED) != 0)
        return "the time-stamp authority's certificate does not hold";
    return "the time stamp cannot be checked";
}

int VerifyCommand(const char* path, bool integrityOnly, PasswordUI* ui)
{
    std::unique_ptr<PdfEngineImpl> engine = OpenPdf(path, ui);
    if (!engine) return kVerifyFailed;
    // Starts false without signed fields, so a document with only blank ones gives kVerifyFailed.
    // Blank fields never change either flag.
    bool allValid = !engine->GetSignedSignatures()->IsEmpty();
    // The signer certificate inside /Contents is not always covered by the signature (none
    // without signed attributes is): an intact signature says nothing of who made it until
    // the certificate's chain holds.
    bool allTrusted = true;
    for (Vec<PdfSignature*>* list : {engine->GetBlankSignatures(), engine->GetSignedSignatures()}) {
        const bool signedList = list == engine->GetSignedSignatures();
        for (PdfSignature* sig : *list) {
            PdfSigInfo* raw = nullptr;
            ErrorCode rc = VerifyPdfSignature(sig, &raw);
            // Takes ownership before rc is looked at, so an info handed out along with an error is
            // freed too.
            std::unique_ptr<PdfSigInfo, SigInfoFree> info(raw);
            std::printf("field=%s", Printable(FieldName(engine.get(), sig)).c_str());
            if (rc < 0 || !info) {
                std::printf("\terror=0x%08X\n  unreadable\n", static_cast<unsigned>(rc));
                if (signedList) allValid = false;
                continue;
            }
            // Only SIG_STATUS_VALID passes: SIG_STATUS_VALID_REPAIRED, though worded as intact,
            // also leads to kVerifyFailed, even with integrityOnly.
            if (signedList && info->status != SIG_STATUS_VALID) allValid = false;
            if (signedList && info->certStatus != VELM_OK) allTrusted = false;
            std::printf("\tstatus=%d\tsubfilter=%d", info->status, info->subFilter);
            // These records end after subfilter; the hash, certificate and time stamp columns are
            // left out.
            if (info->status == SIG_STATUS_UNSIGNED || info->status == SIG_STATUS_UNSUPPORTED) {
                std::printf("\n  %s\n", StatusWords(info->status));
                continue;
            }
            const char* hash = info->hashNid != NID_undef ? OBJ_nid2sn(info->hashNid) : nullptr;
            std::printf("\thash=%s\tcert=0x%08X", hash != nullptr ? hash : "-",
                        static_cast<unsigned>(info->certStatus));
            if (const TimeStampInfo* ts = info->timeStamp) {
                std::printf("\ttsflags=%u\ttstime=%s\ttsa=%s", static_cast<unsigned>(ts->flags),
                            FormatTimeWithTimeZone(static_cast<time_t>(ts->genTime)),
                            Printable(ts->tsaName != nullptr ? ts->tsaName : "").c_str());
            } else {
                // Dashes keep the column count the same with and without a time stamp.
                std::printf("\ttsflags=-\ttstime=-\ttsa=-");
            }
            const char* signedAt = FormatPdfDateForDisplay(info->signDate);
            std::printf("\tsigned=%s\n", signedAt != nullptr ? signedAt : "-");
            // The words on a line of their own, so that the line above stays one record.
            std::printf("  %s; %s; %s\n", StatusWords(info->status),
                        CertificateWords(info->certStatus), TimeStampWords(info->timeStamp));
        }
    }
    // Output that could not be written counts as failure. Integrity outranks trust: one altered
    // signature and one untrusted signer give 1, not 3.
    if (std::fflush(stdout) != 0 || !allValid) return kVerifyFailed;
    return allTrusted || integrityOnly ? kVerifyAllTrusted : kVerifyUntrusted;
}

int RemoveCommand(const char* path, const char* what, const char* fieldName, PasswordUI* ui)
{
    std::unique_ptr<PdfEngineImpl> engine = OpenPdf(path, ui);
    if (!engine) return 1;
    // This code stands if no field name matches below.
    ErrorCode rc = REMOVAL_E_NO_SIGNATURE;
    if (std::strcmp(what, "--last") == 0) {
        rc = RemoveLastSignature(engine.get());
    } else if (std::strcmp(what, "--all") == 0) {
        rc = RemoveAllSignatures(engine.get(), nullptr);
    } else {
        // Any other mode lands here, the only place where fieldName is read. Of several fields
        // with the same name just the first is removed, and the break leaves the list untouched
        // after the removal.
        for (PdfSignature* sig : *engine->GetSignedSignatures()) {
            if (FieldName(engine.get(), sig) == fieldName) {
                rc = RemoveSignature(engine.get(), sig);
                break;
            }
        }
    }
    if (rc != VELM_OK) {
        std::fprintf(stderr, "zelvane-pdftool: no signature removed from %s (0x%08X)\n", path,
                     static_cast<unsigned>(rc));
        return 1;
    }
    return 0;
}
