// The wrapper over a recording stand-in of the C library, linked in place of
// the real client library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "itc.h"
#include "qel/itc_wrapper.h"

namespace {

// Settings and a call log shared by the extern C library functions below; each test starts from a
// fresh copy.
struct Library {
  int initResult = 0;
  std::vector<std::string> calls;
  itc_mbox_id_t nextMbox = 100;
  itc_mbox_id_t createResult = 0;  // 0: hand out nextMbox
  // Starts at ITC_NO_MBOX, so locate fails unless a test sets another id.
  itc_mbox_id_t locateResult = ITC_NO_MBOX;
  bool allocFails = false;
  int setsizeResult = 1;
};
Library lib;

}  // namespace

extern "C" {
// Logs its arguments as one line; the params block shows as zeros only when it is non-null and all
// of its ITC_SCHEME_PARAMS_SIZE bytes are zero, and as ? otherwise.
int itc_init(int32_t count, int32_t scheme, const void* params, const char* ns, uint32_t flags) {
  const auto* block = static_cast<const unsigned char*>(params);
  bool zeros = block != nullptr;
  for (unsigned i = 0; block && i < ITC_SCHEME_PARAMS_SIZE; ++i) zeros = zeros && block[i] == 0;
  lib.calls.push_back("init " + std::to_string(count) + " " + std::to_string(scheme) + " " +
                      (zeros ? "zeros" : "?") + " " + (ns ? ns : "null") + " " + std::to_string(flags));
  return lib.initResult;
}
void itc_exit(void) { lib.calls.push_back("exit"); }
itc_mbox_id_t itc_create_mailbox(const char* name, uint32_t) {
  lib.calls.push_back(std::string("create ") + name);
  // Ids count up from 100, so three creates in a row give 100, 101 and 102 unless createResult
  // forces a value such as ITC_NO_MBOX.
  return lib.createResult ? lib.createResult : lib.nextMbox++;
}
void itc_delete_mailbox(itc_mbox_id_t mbox) { lib.calls.push_back("delete " + std::to_string(mbox)); }
itc_msg* itc_alloc(size_t size, uint32_t msgno) {
  if (lib.allocFails) return nullptr;
  auto* m = static_cast<itc_msg*>(std::malloc(size));
  m->msgno = msgno;
  return m;
}
void itc_free(itc_msg** msg) {
  std::free(*msg);
  *msg = nullptr;
}
// Send, locate_async and monitor take ownership by freeing the message and nulling the caller's
// pointer.
void itc_send(itc_msg** msg, itc_mbox_id_t, itc_mbox_id_t) { itc_free(msg); }
itc_msg* itc_receive(const uint32_t*, int32_t, itc_mbox_id_t) { return nullptr; }
itc_mbox_id_t itc_sender(itc_msg*) { return 1; }
itc_mbox_id_t itc_receiver(itc_msg*) { return 2; }
size_t itc_size(itc_msg*) { return 3; }
// Returns setsizeResult, so setting it to 0 makes the wrapper throw.
int itc_setsize(itc_msg*, size_t) { return lib.setsizeResult; }
itc_mbox_id_t itc_locate(const char*) { return lib.locateResult; }
void itc_locate_async(const char*, itc_msg** msg, itc_mbox_id_t) { itc_free(msg); }
itc_monitor_id_t itc_monitor(itc_mbox_id_t, itc_msg** msg) {
  itc_free(msg);
  return 5;
}
void itc_unmonitor(itc_monitor_id_t) {}
int itc_get_name(itc_mbox_id_t, char*, uint32_t) { return 0; }
}

namespace qel {
namespace {

class ItcWrapperTest : public ::testing::Test {
 protected:
  // lib is global, so each test resets it, clearing calls and the failure switches.
  void SetUp() override { lib = Library(); }
  const unsigned char block[ITC_SCHEME_PARAMS_SIZE] = {};
};

// Runs f and returns the text of the ITCException it throws, or a marker string when nothing is
// thrown; other exception types propagate.
std::string whatOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ITCException& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST_F(ItcWrapperTest, PassesTheInitArgumentsUnchanged) {
  { ITC itc(2, 0, block, nullptr, 0); }
  // The destructor adds exit after init even when no mailbox was made.
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"init 2 0 zeros null 0", "exit"}));
}

TEST_F(ItcWrapperTest, InitFailureCarriesTheReturnCode) {
  lib.initResult = 12;
  EXPECT_EQ(whatOf([&] { ITC itc(2, 0, block, nullptr, 0); }),
            "error when calling itc_init. ret code = 12");
  // Constructed a second time to read the return code kept in the exception.
  try {
    ITC itc(2, 0, block, nullptr, 0);
    ADD_FAILURE() << "no exception";
  } catch (const ITCException& e) {
    EXPECT_EQ(e.error(), 12);
  }
}

TEST_F(ItcWrapperTest, FailuresThatMustNotHappenThrowWithTheirTexts) {
  ITC itc(2, 0, block, nullptr, 0);
  EXPECT_EQ(whatOf([&] { itc.locate("nobody"); }), "itc_locate(nobody) failed.");
  lib.createResult = ITC_NO_MBOX;
  EXPECT_EQ(whatOf([&] { itc.create_mailbox("zun-diaghandler", 0); }),
            "itc_create_mailbox(zun-diaghandler) failed.");
  // A failed create leaves nothing in the list for the destructor to delete.
  EXPECT_TRUE(itc.createdMailboxes().empty());
  lib.allocFails = true;
  EXPECT_EQ(whatOf([&] { itc.alloc(16, 1); }), "itc_alloc() failed.");
  lib.setsizeResult = 0;
  itc_msg* m = itc_alloc(8, 1);
  lib.allocFails = false;
  EXPECT_EQ(whatOf([&] { itc.setsize(m, 4); }), "itc_setsize() failed.");
  // free passes the pointer's address through, so the library nulls the caller's variable.
  itc.free(&m);
  EXPECT_EQ(m, nullptr);
}

TEST_F(ItcWrapperTest, OtherResultsPassThrough) {
  ITC itc(2, 0, block, nullptr, 0);
  lib.locateResult = 77;
  EXPECT_EQ(itc.locate("x"), 77u);
  EXPECT_EQ(itc.receive(nullptr, 10, ITC_ANY_SENDER), nullptr);
  char name[8];
  // The library's 0 result comes back as false, with no exception.
  EXPECT_FALSE(itc.get_name(1, name, sizeof name));
}

TEST_F(ItcWrapperTest, DeleteOfAForeignMailboxStillReachesTheLibrary) {
  ITC itc(2, 0, block, nullptr, 0);
  const itc_mbox_id_t a = itc.create_mailbox("a", 0);
  itc.delete_mailbox(999);
  // The list still holds a; only the library saw the delete of 999.
  EXPECT_EQ(itc.createdMailboxes(), (std::vector<itc_mbox_id_t>{a}));
  EXPECT_EQ(lib.calls.back(), "delete 999");
}

TEST_F(ItcWrapperTest, DestructionDeletesRemainingMailboxesBeforeExit) {
  {
    ITC itc(2, 0, block, nullptr, 0);
    itc.create_mailbox("a", 0);   // 100
    itc.create_mailbox("b", 0);   // 101
    itc.create_mailbox("c", 0);   // 102
    itc.delete_mailbox(101);
  }
  // 101 goes first through the explicit delete; the destructor then deletes 100 and 102 in
  // creation order, and exit comes last.
  EXPECT_EQ(lib.calls, (std::vector<std::string>{"init 2 0 zeros null 0", "create a", "create b",
                                                 "create c", "delete 101", "delete 100", "delete 102",
                                                 "exit"}));
}

}  // namespace
}  // namespace qel
