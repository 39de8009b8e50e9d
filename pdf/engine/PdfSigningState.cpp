/*
 * Counts the holders of a signer record, frees it with the last one, and empties a state's pending
 * signature list.
 */
#include "pdf/engine/PdfSigningState.h"

PdfSignerRecord* KeepSignerRecord(PdfSignerRecord* record)
{
    if (record != nullptr) ++record->refs;
    return record;
}

void DropSignerRecord(PdfSignerRecord* record)
{
    if (record != nullptr && --record->refs == 0) fz_free(record->ctx, record);
}

void DropPendingSignatures(fz_context* ctx, PdfSigningState* state)
{
    while (state->pending != nullptr) {
        SignatureFixup* fixup = state->pending;
        // The link is read before the entry that holds it is freed.
        state->pending = fixup->next;
        pdf_drop_obj(ctx, fixup->field);
        DropSignerRecord(fixup->record);
        fz_free(ctx, fixup);
    }
}
