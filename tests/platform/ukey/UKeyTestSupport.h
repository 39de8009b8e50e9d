// The device library as its users meet it: loaded by name, bound through ukGetFunctionList,
// on a fresh state root with a journal.
#pragma once

#include "platform/loader/LibLoader.h"
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "platform/ukey/UKeyLoader.h"
#include "tests/support/ScopedSetting.h"
#include "tests/support/TempDir.h"
#include "tests/support/UKeyBinding.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

// Drives the device library through its function table. The fixture's settings are in place before
// SetUp loads and initializes the library, so it starts with the temporary home and journal. A
// test usually calls AddKey, then Open, then passes the handle to Login, Tries or NewContainer.
inline constexpr char kAdminPin[] = "40917362";
inline constexpr char kUserPin[] = "731946";
inline constexpr char kWrongPin[] = "118822";
inline constexpr char kNewUserPin[] = "265380";

class UKeyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = BindUKeyLibrary(m_module);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->Initialize("VELM_WEXO"), UK_OK);
    }
    // GoogleTest runs this even when SetUp stopped at a failed assertion, so either member may
    // still be null. Finalize comes first because f's functions belong to the module released
    // after it.
    void TearDown() override
    {
        if (f != nullptr) f->Finalize(0);
        if (m_module != nullptr) FreeLibrary(m_module);
    }

    std::string Home() const { return m_dir.Path(); }
    std::string JournalPath() const { return m_dir.Path() + "/journal"; }

    // A key made and plugged in, as zelvane-ukey create and insert do.
    void AddKey(const std::string& serial, ULONG ulUserTries = 6, bool insert = true)
    {
        // A failed assertion here leaves only AddKey; the calling test runs on.
        ASSERT_EQ(UKeyCreate(serial, kAdminPin, 6, kUserPin, ulUserTries, "Test UKey"), UK_OK);
        if (insert) {
            ASSERT_EQ(UKeyInsert(serial), UK_OK);
        }
    }

    static std::string Name(const std::string& serial)
    {
        return "\\\\?\\zukey#" + serial + "#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
    }

    UK_HANDLE Open(const std::string& serial)
    {
        UK_HANDLE h = nullptr;
        EXPECT_EQ(f->OpenToken(Name(serial).c_str(), &h), UK_OK);
        return h;
    }

    ULONG Login(UK_HANDLE h, ULONG ulType, const std::string& pin)
    {
        return f->Login(h, ulType, ulType, reinterpret_cast<const BYTE*>(pin.data()),
                        static_cast<ULONG>(pin.size()));
    }

    ULONG Tries(UK_HANDLE h, ULONG ulType)
    {
        // Count and error code share one return value. This start value keeps a successful call
        // that writes nothing from passing as a small count.
        ULONG info = 0xFFFFFFFF;
        ULONG rv = f->GetRetryTimes(h, ulType, ulType, &info);
        return rv == UK_OK ? info : rv;
    }

    UK_CONTAINER_RECORD NewContainer(UK_HANDLE h, const char* name, ULONG* pRv = nullptr)
    {
        UK_CONTAINER_RECORD record{};
        // The zeroed record and the length one short keep the name terminated; a longer name is
        // cut silently.
        std::strncpy(record.Name, name, sizeof record.Name - 1);
        ULONG rv = f->CreateContainer(h, &record);
        if (pRv != nullptr)
            *pRv = rv;
        else
            EXPECT_EQ(rv, UK_OK) << name;
        return record;
    }

    static UK_DATAOBJ_RECORD Object(const char* name)
    {
        UK_DATAOBJ_RECORD record{};
        std::strncpy(record.Name, name, sizeof record.Name - 1);
        return record;
    }

    // Declared first because the settings below read its path while they are built; it is also
    // destroyed after them.
    TempDir m_dir;
    ScopedSetting m_home{"ZELVANE_HOME", m_dir.Path().c_str()};
    ScopedSetting m_journal{"ZELVANE_UKEY_JOURNAL", (m_dir.Path() + "/journal").c_str()};
    ScopedSetting m_library{"ZELVANE_UKEY_LIBRARY", nullptr};
    HMODULE m_module = nullptr;
    UK_FUNCTION_LIST* f = nullptr;
};
