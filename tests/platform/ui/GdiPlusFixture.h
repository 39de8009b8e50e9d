// A GDI+ session around each test.
#pragma once

#include "platform/ui/GdiPlus.h"

#include <gtest/gtest.h>

// Starts GDI+ before each test body and shuts it down afterwards, when the body's local GDI+
// objects are already destroyed.
class GdiPlusFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Gdiplus::GdiplusStartupInput in;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&m_token, &in, nullptr), Gdiplus::Ok);
    }
    void TearDown() override { Gdiplus::GdiplusShutdown(m_token); }
    ULONG_PTR m_token = 0;
};
