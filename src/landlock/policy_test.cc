/*
 * Checks the mapping from ABI versions and grant flags to Landlock rights, using plain bit masks,
 * so no test here needs a kernel with Landlock. Tables of expected values pin what is handled,
 * granted and reported missing at chosen ABIs, and a sweep over ABIs, flags and file kinds checks
 * the limits that hold for each grant. The grant tests take their handled mask from handledFor, so
 * they also depend on its result.
 */
#include "landlock/policy.h"

#include <gtest/gtest.h>

namespace tessgate::landlock {
namespace {

// Spelled out right by right, while fsRightsKnownTo derives the same 13 bits by a shift; a slip in
// either one shows up as a difference.
constexpr uint64_t kAbi1Fs = kFsExecute | kFsWriteFile | kFsReadFile | kFsReadDir | kFsRemoveDir |
                             kFsRemoveFile | kFsMakeChar | kFsMakeDir | kFsMakeReg | kFsMakeSock |
                             kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
constexpr uint64_t kTcp = kNetBindTcp | kNetConnectTcp;
constexpr uint64_t kScopes = kScopeAbstractUnixSocket | kScopeSignal;

// The rows sit on both sides of the steps in the ABI: 3 to 4 adds the TCP rights, 5 to 6 the
// scopes, 8 to 9 the unix socket right. ABI 7 and 8 add nothing here.
TEST(HandledFor, EveryRightTheAbiKnowsAndNothingMore) {
  struct Case {
    int abi;
    bool restrictNetwork;
    Handled want;
  };
  const Case cases[] = {
      {0, true, {0, 0, 0}},
      {1, true, {kAbi1Fs, 0, 0}},
      {2, true, {kAbi1Fs | kFsRefer, 0, 0}},
      {3, true, {kAbi1Fs | kFsRefer | kFsTruncate, 0, 0}},
      {4, true, {kAbi1Fs | kFsRefer | kFsTruncate, kTcp, 0}},
      {4, false, {kAbi1Fs | kFsRefer | kFsTruncate, 0, 0}},
      {5, true, {kAbi1Fs | kFsRefer | kFsTruncate | kFsIoctlDev, kTcp, 0}},
      {6, true, {kAbi1Fs | kFsRefer | kFsTruncate | kFsIoctlDev, kTcp, kScopes}},
      {7, false, {kAbi1Fs | kFsRefer | kFsTruncate | kFsIoctlDev, 0, kScopes}},
      {8, true, {kAbi1Fs | kFsRefer | kFsTruncate | kFsIoctlDev, kTcp, kScopes}},
      {9, true, {kAbi1Fs | kFsRefer | kFsTruncate | kFsIoctlDev | kFsResolveUnix, kTcp, kScopes}},
      // A kernel newer than this program: only the rights we can name.
      {12, true, {kAbi1Fs | kFsRefer | kFsTruncate | kFsIoctlDev | kFsResolveUnix, kTcp, kScopes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "abi " << c.abi << " restrictNetwork " << c.restrictNetwork);
    const Handled h = handledFor(c.abi, c.restrictNetwork);
    EXPECT_EQ(h.fs, c.want.fs);
    EXPECT_EQ(h.net, c.want.net);
    EXPECT_EQ(h.scoped, c.want.scoped);
  }
}

TEST(GrantRights, WhatEachFlagGivesOnAnAbi7Kernel) {
  // ABI 7 handles device ioctls but not kFsResolveUnix, so that right, though part of what a write
  // grant asks for, must be masked out and is absent from kWrite below.
  const uint64_t handled = handledFor(7, true).fs;
  constexpr uint64_t kRead = kFsReadFile | kFsReadDir;
  constexpr uint64_t kWrite = kFsWriteFile | kFsTruncate | kFsMakeReg | kFsMakeDir | kFsMakeSym |
                              kFsMakeSock | kFsMakeFifo | kFsRemoveFile | kFsRemoveDir | kFsRefer |
                              kFsIoctlDev;
  struct Case {
    Access access;
    bool dir;
    uint64_t want;
  };
  // The non-directory rows lose the rights that concern directory entries: kRo drops from two
  // rights to kFsReadFile alone.
  const Case cases[] = {
      {Access::kRo, true, kRead},
      {Access::kRox, true, kRead | kFsExecute},
      {Access::kRw, true, kRead | kWrite},
      {Access::kRwx, true, kRead | kWrite | kFsExecute},
      {Access::kRo, false, kFsReadFile},
      {Access::kRox, false, kFsReadFile | kFsExecute},
      {Access::kRw, false, kFsReadFile | kFsWriteFile | kFsTruncate | kFsIoctlDev},
      {Access::kRwx, false, kFsReadFile | kFsWriteFile | kFsTruncate | kFsIoctlDev | kFsExecute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "access " << static_cast<int>(c.access) << " dir " << c.dir);
    EXPECT_EQ(grantRights(c.access, c.dir, handled), c.want);
  }
}

// The kernel refuses a rule with a right the ruleset does not handle, or a
// directory-only right on a file, and a device node would reach hardware:
// none of these may come out of any flag on any ABI.
TEST(GrantRights, StaysWithinWhatTheKernelAcceptsOnEveryAbi) {
  // Runs from 0 to 11: ABI 0 handles nothing, and 10 and 11 are past the newest known ABI, where
  // the rights must stay those of ABI 9.
  for (int abi = 0; abi <= kNewestKnownAbi + 2; ++abi) {
    const uint64_t handled = handledFor(abi, true).fs;
    for (const Access access : {Access::kRo, Access::kRox, Access::kRw, Access::kRwx}) {
      for (const bool dir : {true, false}) {
        SCOPED_TRACE(testing::Message() << "abi " << abi << " access " << static_cast<int>(access)
                                        << " dir " << dir);
        const uint64_t rights = grantRights(access, dir, handled);
        EXPECT_EQ(rights & ~handled, 0U);
        if (!dir) {
          EXPECT_EQ(rights & ~kFileRights, 0U);
        }
        EXPECT_EQ(rights & (kFsMakeChar | kFsMakeBlock), 0U);
        // At ABI 0 the handled mask is 0, so each grant is empty and there is no read right to
        // expect.
        if (abi >= 1) {
          EXPECT_NE(rights & kFsReadFile, 0U);  // an empty rule is refused (ENOMSG)
        }
      }
    }
  }
}

TEST(MissingRestrictions, NamesWhatAnOlderKernelCannotEnforce) {
  struct Case {
    int abi;
    bool restrictNetwork;
    std::vector<std::string> want;
  };
  // ABI 3 without network restriction leaves out the TCP entry although that ABI lacks it, because
  // only restrictions that were asked for count as missing.
  const Case cases[] = {
      {0, true, {"all Landlock restrictions"}},
      {2, true,
       {"truncation (ABI 3)", "TCP bind and connect (ABI 4)", "device ioctls (ABI 5)",
        "signal and abstract unix socket scoping (ABI 6)"}},
      {3, false, {"device ioctls (ABI 5)", "signal and abstract unix socket scoping (ABI 6)"}},
      {5, true, {"signal and abstract unix socket scoping (ABI 6)"}},
      {6, true, {}},
      {7, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "abi " << c.abi);
    EXPECT_EQ(missingRestrictions(c.abi, c.restrictNetwork), c.want);
  }
  // The unix connect guard is asked about separately, since missingRestrictions does not list it:
  // ABI 6 already gives an empty list.
  EXPECT_FALSE(kernelGuardsUnixConnect(8));
  EXPECT_TRUE(kernelGuardsUnixConnect(9));
}

}  // namespace
}  // namespace tessgate::landlock
