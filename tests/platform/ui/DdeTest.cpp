// The DDE primitives of the windowing core: global atoms (counted, names ignoring case) and the
// lParam of DDE messages, packed for acknowledgements and data, plain for the others.
#include "platform/ui/Dde.h"

#include "platform/ui/WinUser.h"

#include <gtest/gtest.h>

TEST(Dde, AtomsAreCountedAndCaseBlind)
{
    const ATOM a = GlobalAddAtomW(u"ZelvaneTestService");
    ASSERT_NE(0, a);
    EXPECT_EQ(a, GlobalAddAtomW(u"zelvanetestSERVICE"));
    EXPECT_EQ(a, GlobalFindAtomW(u"ZELVANETESTSERVICE"));
    WCHAR name[64];
    EXPECT_EQ(18u, GlobalGetAtomNameW(a, name, 64));
    EXPECT_EQ(std::u16string(u"ZelvaneTestService"), name);
    EXPECT_EQ(0, GlobalDeleteAtom(a));
    EXPECT_EQ(a, GlobalFindAtomW(u"ZelvaneTestService")); // one reference left
    EXPECT_EQ(0, GlobalDeleteAtom(a));
    EXPECT_EQ(0, GlobalFindAtomW(u"ZelvaneTestService"));
    EXPECT_EQ(a, GlobalDeleteAtom(a)); // gone: handed back as a failure
    EXPECT_EQ(0, GlobalAddAtomW(u""));
}

TEST(Dde, PackedAndPlainParameters)
{
    UINT_PTR lo = 1, hi = 1;
    // WM_DDE_EXECUTE carries its memory as it is.
    const LPARAM exec = PackDDElParam(WM_DDE_EXECUTE, 0, 0x1234);
    EXPECT_EQ(0x1234, exec);
    ASSERT_TRUE(UnpackDDElParam(WM_DDE_EXECUTE, exec, &lo, &hi));
    EXPECT_EQ(0u, lo);
    EXPECT_EQ(0x1234u, hi);
    // Its acknowledgement is packed, and freed once.
    const LPARAM ack = ReuseDDElParam(exec, WM_DDE_EXECUTE, WM_DDE_ACK, 0x8000, 0x1234);
    ASSERT_TRUE(UnpackDDElParam(WM_DDE_ACK, ack, &lo, &hi));
    EXPECT_EQ(0x8000u, lo);
    EXPECT_EQ(0x1234u, hi);
    // Reused for another packed message in place.
    EXPECT_EQ(ack, ReuseDDElParam(ack, WM_DDE_ACK, WM_DDE_DATA, 7, 8));
    ASSERT_TRUE(UnpackDDElParam(WM_DDE_DATA, ack, &lo, &hi));
    EXPECT_EQ(7u, lo);
    EXPECT_TRUE(FreeDDElParam(WM_DDE_DATA, ack));
    EXPECT_FALSE(FreeDDElParam(WM_DDE_DATA, ack));
    EXPECT_FALSE(UnpackDDElParam(WM_DDE_ACK, 0x4321, &lo, &hi)); // never packed
}
