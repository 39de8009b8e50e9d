/*
 * Implements the critical section calls on a std::recursive_mutex allocated on the heap, whose
 * pointer is kept in the LockSemaphore field, so initialization must come before the other calls
 * and deletion after them.
 */
#include "platform/sync/Threads.h"

#include <mutex>

namespace {

std::recursive_mutex* LockOf(LPCRITICAL_SECTION cs)
{
    return static_cast<std::recursive_mutex*>(cs->LockSemaphore);
}

} // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    *lpCriticalSection = CRITICAL_SECTION{};
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->LockSemaphore = new std::recursive_mutex;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    delete LockOf(lpCriticalSection);
    lpCriticalSection->LockSemaphore = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    LockOf(lpCriticalSection)->lock();
    ++lpCriticalSection->RecursionCount;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (!LockOf(lpCriticalSection)->try_lock()) return FALSE;
    ++lpCriticalSection->RecursionCount;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // The count changes only while the mutex is held: raised after locking and, as here, lowered
    // before unlocking.
    --lpCriticalSection->RecursionCount;
    LockOf(lpCriticalSection)->unlock();
}
