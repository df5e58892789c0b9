// KestroMessage against the process's singleton and its store: defaults,
// predicates, conversations, what send hands to the engine, forwarding, the
// edit window and the send of texts. The singleton is made once (HOME below
// a temporary folder) and lives as long as this program.
#include "api/message.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/entry_hooks.h"
#include "api/facade.h"
#include "singleton_fixture.h"
#include "store/dbapp.h"
#include "store/message_query.h"
#include "support/store_now.h"
#include "support/test_token.h"

namespace {

// Drives message objects from both ends. Some are built the way an application builds them, by the
// singleton, KestroMessageInstance or forwardTo, and others from raw MessageParams as the engine
// reports them. Most tests walk a table of cases, then look past the public interface through
// impl() at fields such as flags and id, or read the stored row back through store_engine(). The
// singleton, its store and its listener are shared by the tests, so stored rows outlast the test
// that wrote them and a listener has to be taken off again.
constexpr uint32_t kSelf = 1001;

CKestro* singleton() { return test_singleton("kestro-message", "messages.db", kSelf); }

// The cast is unchecked, so it holds only while the singleton's engine really is a DBApp. The
// tests need the concrete type to add rows and to read them back.
DBApp* store_engine() { return static_cast<DBApp*>(singleton()->engine); }

// Messages end through destroy(), not delete. unique_ptr skips its deleter for a null pointer, so
// a factory result can be wrapped first and checked for null afterwards.
struct MessageDeleter {
  void operator()(KestroMessage* m) const { m->destroy(); }
};
typedef std::unique_ptr<KestroMessage, MessageDeleter> MessagePtr;

// An unchecked downcast, valid for messages the library made. It borrows the pointer; the
// MessagePtr stays the owner.
KestroMessageImpl* impl(const MessagePtr& m) { return static_cast<KestroMessageImpl*>(m.get()); }

// A reported message with these properties.
MessagePtr reported(uint16_t status, uint64_t flags, uint8_t origin = 0, uint16_t type = 0) {
  // Zeroed first, so properties not set below are 0. The peer is always alice and no RichInfo is
  // passed, so a test sees only the effect of the four arguments. Id 5 is relied on elsewhere as
  // an id with no row in the store.
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 5;
  p.status = status;
  p.flags = flags;
  p.origin = origin;
  p.type = type;
  return MessagePtr(new KestroMessageImpl(&p, nullptr, "alice"));
}

// The application's own message properties: an object the library did not
// make, which answers only matches (the rest does nothing).
class AppProperties : public KestroMessageProperties {
 public:
  // The peer is copied into a std::string, so it must not be null; a caller without a peer passes
  // an empty string.
  AppProperties(const char* peer, uint32_t gid) : peer_(peer), gid_(gid) {}
  bool matches(const char* peer, uint32_t gid) override {
    // As soon as either side has a group id, only the ids count and the peer is ignored: an object
    // with peer a and group 5, asked about peer a and group 0, answers false because 5 is not 0.
    if (gid_ || gid) return gid_ == gid;
    return peer && peer_ == peer;
  }
  void setType(uint16_t) override {}
  uint16_t getType() override { return 0; }
  void setExpiry(uint32_t) override {}
  uint32_t getExpiry() override { return 0; }
  void setStatus(uint16_t) override {}
  uint16_t getStatus() override { return 0; }
  void setReferenceId(uint64_t) override {}
  uint64_t getReferenceId() override { return 0; }
  bool hasReferenceId() override { return false; }
  bool isReceived() override { return false; }
  bool isSent() override { return false; }
  bool isDelivered() override { return false; }
  bool isRead() override { return false; }
  bool isReceivedRead() override { return false; }
  bool isUnread() override { return false; }
  void setDeleted(int32_t) override {}
  void setBlanked(int32_t) override {}
  bool isDeleted() override { return false; }
  bool isBlanked() override { return false; }
  bool isUpdate() override { return false; }
  bool isUpdateMessage() override { return false; }
  bool isUpdated() override { return false; }
  bool hasFileTransfer() override { return false; }
  bool isFileTransferFailed() override { return false; }
  bool isForwarded() override { return false; }
  bool hasFlag7() override { return false; }
  bool isEndToEndNotice() override { return false; }
  bool hasFlag3() override { return false; }
  bool isRichMessage() override { return false; }
  bool isPlainMessage() override { return false; }
  bool isStatus32() override { return false; }
  bool hasStatus32() override { return false; }
  bool isStatus36() override { return false; }
  bool isStatus37() override { return false; }
  bool isStatus38() override { return false; }
  bool isCallStatus21() override { return false; }
  bool isCallStatus22() override { return false; }
  bool isCallStatus23() override { return false; }
  bool isCallLog() override { return false; }
  bool isVideoCallLog() override { return false; }
  bool isVoiceCallLog() override { return false; }
  bool isRegularMessage() override { return false; }
  int32_t reservedPredicate() override { return 0; }
  int32_t callLogCheck() override { return 0; }
  bool isOutgoing() override { return false; }
  bool isPending() override { return false; }
  bool isLastMessage() override { return false; }
  bool isFromStore() override { return false; }
  bool isSummary() override { return false; }
  bool isConversationSummary() override { return false; }
  bool isRealtime() override { return false; }
  bool isResent() override { return false; }
  bool isGroupMessage() override { return false; }
  bool isFailed() override { return false; }
  bool matchesMessage(KestroMessageProperties*) override { return false; }
  void setPeer(const char*) override {}
  void setGroupId(uint32_t) override {}
  void setFlags(uint64_t, int32_t) override {}
  void setFlag2(int32_t) override {}
  void setFlag3(int32_t) override {}
  void setReadReceiptRequested(int32_t) override {}
  void setFlag0(int32_t) override {}
  void setFlag56(int32_t) override {}
  void setUpdate(int32_t) override {}
  void setFlag19(int32_t) override {}
  KestroDateTime* getDate() override { return nullptr; }
  KestroDateTime* getDeliveryDate(const char*) override { return nullptr; }
  KestroDateTime* getReadDate(const char*) override { return nullptr; }

 private:
  std::string peer_;
  // 0 means the conversation is with peer_ and not with a group.
  uint32_t gid_;
};

class Message : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use singleton()
  // without checking it again.
  void SetUp() override { ASSERT_NE(nullptr, singleton()); }
};

}  // namespace

TEST_F(Message, NewMessageDefaults) {
  MessagePtr a(singleton()->newPeerMessage("bob"));
  MessagePtr b(KestroMessageInstance(nullptr, 9));
  for (const MessagePtr* m : {&a, &b}) {
    // Bits 0 and 1, the ones setFlag0 and setReadReceiptRequested switch, are already on in a new
    // message.
    EXPECT_EQ(3u, impl(*m)->flags);
    EXPECT_EQ(5184000u, (*m)->getExpiry());
    EXPECT_EQ(0x100F0Cu, impl(*m)->local_flags);
    // The id exists before any send, which lets later tests look up the stored row by the id of
    // the object they hold.
    EXPECT_NE(0u, impl(*m)->id);
    EXPECT_EQ(0u, (*m)->getStatus());
    EXPECT_TRUE((*m)->isPending());
    EXPECT_EQ(1, (*m)->getFile()->one);
  }
  EXPECT_NE(impl(a)->id, impl(b)->id);
  EXPECT_FALSE(a->isGroupMessage());
  EXPECT_TRUE(b->isGroupMessage());
}

namespace {

// Points into the interface, and the call through it is virtual, so the override of the message
// under test runs.
typedef bool (KestroMessageProperties::*Predicate)();

struct PredicateCase {
  const char* name;
  Predicate predicate;
  uint16_t status;
  uint64_t flags;
  uint8_t origin;
  uint16_t type;
  bool expect;
};

// Fills the first two fields of a row, the printed name and the member pointer, from one word so
// that they cannot disagree.
#define P(op) #op, &KestroMessageProperties::op
// Rows come in pairs where a rule has an edge. Bit 55 or 57 makes a message deleted, but bit 55
// alone does not make it blanked. A failed file transfer needs bit 59 together with 0x100 and no
// deletion bit. Status 23 is a voice call log with type 2 but not with type 1. Bit 43 means
// updated without meaning update.
const PredicateCase kPredicates[] = {
    {P(isReceived), 18, 0, 0, 0, true},
    {P(isReceived), 19, 0, 0, 0, true},
    {P(isReceived), 3, 0, 0, 0, false},
    {P(isUnread), 18, 0, 0, 0, true},
    {P(isReceivedRead), 19, 0, 0, 0, true},
    {P(isSent), 1, 0, 0, 0, true},
    {P(isDelivered), 2, 0, 0, 0, true},
    {P(isRead), 3, 0, 0, 0, true},
    {P(isFailed), 132, 0, 0, 0, true},
    {P(isFailed), 18, 0, 0, 0, false},
    {P(isDeleted), 0, 1ull << 55, 0, 0, true},
    {P(isDeleted), 0, 1ull << 57, 0, 0, true},
    {P(isBlanked), 0, 1ull << 55, 0, 0, false},
    {P(isUpdate), 0, 1ull << 18, 0, 0, true},
    {P(isUpdated), 0, 1ull << 43, 0, 0, true},
    {P(isUpdate), 0, 1ull << 43, 0, 0, false},
    {P(hasFileTransfer), 0, 1ull << 44, 0, 0, true},
    {P(isFileTransferFailed), 0, (1ull << 59) | 0x100, 0, 0, true},
    {P(isFileTransferFailed), 0, 1ull << 59, 0, 0, false},                           // not rich
    {P(isFileTransferFailed), 0, (1ull << 59) | 0x100 | (1ull << 55), 0, 0, false},  // deleted
    {P(isRichMessage), 0, 0x100, 0, 0, true},
    {P(isRichMessage), 0, 0x100 | (1ull << 57), 0, 0, false},
    {P(isPlainMessage), 0, 0, 0, 0, true},
    {P(isForwarded), 0, 1ull << 6, 0, 0, true},
    {P(hasFlag3), 0, 1ull << 3, 0, 0, true},
    {P(isLastMessage), 0, 1ull << 23, 0, 0, true},
    {P(isEndToEndNotice), 35, 0, 0, 0, true},
    {P(isCallLog), 21, 0, 0, 0, true},
    {P(isVideoCallLog), 22, 0, 0, 1, true},
    {P(isVoiceCallLog), 23, 0, 0, 1, false},
    {P(isVoiceCallLog), 23, 0, 0, 2, true},
    {P(isRegularMessage), 36, 0, 0, 0, false},
    {P(isRegularMessage), 32, 0, 0, 0, false},
    {P(isOutgoing), 0, 0, 0, 0, true},
    {P(isOutgoing), 3, 0, 0, 0, true},
    {P(isOutgoing), 131, 0, 0, 0, true},
    {P(isOutgoing), 18, 0, 0, 0, false},
    {P(isOutgoing), 21, 0, 0, 0, false},
    {P(isOutgoing), 37, 0, 0, 0, false},
    {P(isOutgoing), 20, 0, 0, 0, false},
    {P(isRealtime), 0, 0, 0, 0, true},
    {P(isFromStore), 0, 0, 1, 0, true},
    {P(isSummary), 0, 0, 2, 0, true},
    {P(isConversationSummary), 0, 0, 2, 0, true},
    {P(isResent), 0, 0, 3, 0, true},
    {P(isRealtime), 0, 0, 3, 0, false},
};
#undef P

}  // namespace

TEST_F(Message, PredicatesOverStatusFlagsAndOrigin) {
  for (const PredicateCase& c : kPredicates) {
    MessagePtr m = reported(c.status, c.flags, c.origin, c.type);
    // The origin is cast to int in the message because a uint8_t would be printed as a character.
    EXPECT_EQ(c.expect, ((*m).*(c.predicate))())
        << c.name << " status " << c.status << " flags " << std::hex << c.flags << " origin " << (int)c.origin;
  }
}

TEST_F(Message, OneBitSettersGoThroughSetFlags) {
  // One message serves all cases, starting from flags 0. Each case must therefore leave the flags
  // at 0 again, or the next comparison fails.
  MessagePtr m = reported(0, 0);
  const struct {
    void (KestroMessageProperties::*set)(int32_t);
    uint64_t bit;
  } cases[] = {
      {&KestroMessageProperties::setFlag0, 1ull << 0},
      {&KestroMessageProperties::setReadReceiptRequested, 1ull << 1},
      {&KestroMessageProperties::setFlag2, 1ull << 2},
      {&KestroMessageProperties::setFlag3, 1ull << 3},
      {&KestroMessageProperties::setUpdate, 1ull << 18},
      {&KestroMessageProperties::setFlag19, 1ull << 19},
      {&KestroMessageProperties::setDeleted, 1ull << 55},
      {&KestroMessageProperties::setFlag56, 1ull << 56},
      {&KestroMessageProperties::setBlanked, 1ull << 57},
  };
  for (const auto& c : cases) {
    ((*m).*(c.set))(1);
    // Compares the whole flags word, not just the bit, so a setter that also touched a
    // neighbouring bit would be caught.
    EXPECT_EQ(c.bit, impl(m)->flags) << std::hex << c.bit;
    ((*m).*(c.set))(0);
    EXPECT_EQ(0u, impl(m)->flags) << std::hex << c.bit;
  }
}

TEST_F(Message, MatchesAConversation) {
  MessagePtr group(KestroMessageInstance(nullptr, 5));
  MessagePtr peer(KestroMessageInstance("a", 0));
  // Neither peer nor group: such a message belongs to no conversation and must not match peer a.
  MessagePtr none(KestroMessageInstance(nullptr, 0));
  // A group message is compared by id alone, so peer a with group 6 does not match group 5. A peer
  // message fails against any nonzero group and against a null peer.
  const struct {
    KestroMessage* m;
    const char* peer;
    uint32_t gid;
    bool expect;
  } cases[] = {
      {group.get(), nullptr, 5, true}, {group.get(), "a", 6, false}, {peer.get(), nullptr, 5, false},
      {peer.get(), "a", 0, true},      {peer.get(), "b", 0, false},  {peer.get(), nullptr, 0, false},
      {none.get(), "a", 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expect, c.m->matches(c.peer, c.gid)) << (c.peer ? c.peer : "(null)") << " " << c.gid;
  EXPECT_FALSE(peer->matchesMessage(nullptr));
  MessagePtr other(KestroMessageInstance("a", 0));
  // Two separate messages with different ids match, because the comparison is about the
  // conversation and not about the identity of the message.
  EXPECT_TRUE(peer->matchesMessage(other.get()));
  EXPECT_FALSE(group->matchesMessage(other.get()));
  // The application's own objects are asked, never taken for the library's.
  const struct {
    KestroMessage* m;
    const char* peer;
    uint32_t gid;
    bool expect;
  } apps[] = {
      {peer.get(), "a", 0, true},   {peer.get(), "b", 0, false}, {group.get(), nullptr, 5, true},
      {group.get(), "a", 0, false}, {peer.get(), "a", 5, false},
  };
  for (const auto& c : apps) {
    // A null peer becomes an empty string, since constructing a std::string from null is
    // undefined.
    std::unique_ptr<AppProperties> app(new AppProperties(c.peer ? c.peer : "", c.gid));
    EXPECT_EQ(c.expect, c.m->matchesMessage(app.get())) << (c.peer ? c.peer : "(null)") << " " << c.gid;
  }
}

// Data goes alone; without data the texts, file, thumbnail, location and
// local flags go.
TEST_F(Message, DataOrRichContentInWhatIsSent) {
  const uint8_t bytes[] = {1, 2, 3};
  const uint8_t thumb[] = {0xff, 0xd8};
  KestroMessageData block = {bytes, 3};
  // Both passes set the same title, texts, file, thumbnail and place; only setData differs. The
  // empty fields in the second pass thus show that data suppresses content that was set, not that
  // it was missing.
  for (int with_data = 0; with_data < 2; with_data++) {
    SCOPED_TRACE(with_data);
    MessagePtr m(KestroMessageInstance("bob", 0));
    m->setTitle("title");
    m->setMessage("text");
    m->setSubtitle("sub");
    m->setFilePath("/tmp/f");
    m->setFileType(3);
    m->setThumbnail(thumb, 2);
    // Both coordinates have exact binary fractions, so the comparisons below can ask for equality
    // without a tolerance.
    m->setLatitude(12.5);
    m->setLongitude(45.25);
    if (with_data) m->setData(&block);
    RichInfo rich;
    impl(m)->to_rich(&rich);
    if (with_data) {
      EXPECT_EQ(3, rich.datalen);
      EXPECT_EQ(0, memcmp(bytes, rich.data, 3));
      EXPECT_EQ(nullptr, rich.title);
      EXPECT_EQ(nullptr, rich.message);
      EXPECT_EQ(0.0, rich.lat);
      EXPECT_EQ(0u, rich.localflags);
      continue;
    }
    EXPECT_EQ(nullptr, rich.data);
    EXPECT_STREQ("title", rich.title);
    EXPECT_STREQ("text", rich.message);
    EXPECT_STREQ("sub", rich.subtitle);
    EXPECT_STREQ("/tmp/f", rich.filepath);
    EXPECT_EQ(3, rich.filetype);
    EXPECT_EQ(2, rich.thumbnail_len);
    EXPECT_EQ(12.5, rich.lat);
    EXPECT_EQ(45.25, rich.lon);
    // The same value a new message starts with: none of the setters above changes the local flags.
    EXPECT_EQ(0x100F0Cu, rich.localflags);
  }
}

// A reported rich message carries no data block; setFilePath clears the URL.
TEST_F(Message, ReportedContent) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.flags = MSG_FLAG_RICH;
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  rich.data = (const uint8_t*)"body";
  // Counts the four letters without the terminating zero; data is a block with a length, not a C
  // string.
  rich.datalen = 4;
  rich.message = "hi";
  rich.fileurl = "https://files.invalid/1";
  rich.filetype = 0x102;
  // Lives on the stack, so it is used directly and not wrapped in a MessagePtr, whose deleter
  // would call destroy() on it.
  KestroMessageImpl m(&p, &rich, "alice");
  EXPECT_EQ(nullptr, m.getData()->data);
  EXPECT_STREQ("hi", m.getMessage());
  // The 0x100 bit of the reported 0x102 does not show in the type, which leaves 2.
  EXPECT_EQ(2, m.getFile()->type);
  EXPECT_STREQ("https://files.invalid/1", m.getFile()->url);
  // Unlike a message made by the application, a reported one does not start with the default local
  // flags.
  EXPECT_EQ(0u, m.local_flags);
  m.setFilePath("/tmp/x");
  EXPECT_EQ(nullptr, m.getFile()->url);
  EXPECT_STREQ("/tmp/x", m.getFile()->path);
  // The same RichInfo again with only the rich flag gone. Now the data block is taken, so it is
  // the flag and not the presence of data or text that decides.
  p.flags = 0;
  KestroMessageImpl plain(&p, &rich, "alice");
  ASSERT_EQ(4u, plain.getData()->length);
  EXPECT_EQ(0, memcmp("body", plain.getData()->data, 4));
}

// forwardTo makes a new message with its own id whose send forwards the
// stored content of the original.
TEST_F(Message, ForwardSendsTheStoredOriginal) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 77;
  p.status = MSG_STATUS_RECEIVED;
  p.type = 9;
  p.flags = MSG_FLAG_NO_ECHO;
  // 11 is the length of the text without its terminating zero. The row must be stored before the
  // copy is sent, since send looks for the original there.
  ASSERT_EQ(0, store_engine()->add_message(&p, "carol", "stored body", 11));
  // Built without a RichInfo, so this object holds no body. The text found in the copy's row below
  // can only have come from the store.
  KestroMessageImpl original(&p, nullptr, "carol");
  MessagePtr copy(original.forwardTo("dave"));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(0u, impl(copy)->id);
  EXPECT_NE(77u, impl(copy)->id);
  // The link to the original is kept as an id, not as a pointer to the object.
  EXPECT_EQ(77u, impl(copy)->forwarded_from);
  EXPECT_EQ(0, copy->send());
  EXPECT_EQ(-1, copy->send());  // sent before: not again
  MessageParams row;
  Blob sender = {}, body = {};
  // Reads the copy's row under its new id. The blobs filled here are given back by
  // read_message_release, so body may be used only before that call.
  ASSERT_EQ(0, readMessage(store_now(store_engine()), impl(copy)->id, &row, &sender, &body));
  EXPECT_EQ(std::string("stored body"), std::string((const char*)body.data, body.len));
  // The type follows the original into the copy, while the id does not.
  EXPECT_EQ(9, row.type);
  EXPECT_EQ(1ull << 6, row.flags & (1ull << 6));  // a forwarded copy of a received message
  read_message_release(&row, &sender, &body);
  // The reported message is a temporary that is destroyed at the end of this statement, so the
  // send below runs when its original object is already gone and has only the id to go by.
  MessagePtr missing(reported(0, 0)->forwardToGroup(3));
  EXPECT_EQ(-1, missing->send());  // id 5 is not stored
}

TEST_F(Message, EditableWithinTheWindow) {
  // Taken once, so that every row is placed relative to the same moment.
  const uint64_t now = singleton()->getTimestamp();
  const int32_t window = singleton()->getEditWindow();
  // The window is in seconds and message times are in milliseconds. The cast comes before the
  // multiplication because 32 bits would overflow from 2147484 seconds on. A window of 0 or less
  // becomes 0, and the rows that depend on it are skipped.
  const uint64_t window_ms = window > 0 ? (uint64_t)window * 1000 : 0;
  // The last two rows sit 2000 ms inside and outside the edge, leaving room for the time that
  // passes until isEditable runs. With a window of 900 seconds they would be 898000 and 902000 ms
  // old. The other rows fail for a received status, a deleted flag and a future time, whatever the
  // window.
  const struct {
    uint16_t status;
    uint64_t flags;
    uint64_t when;
    bool expect;
    bool needs_window;  // a window the store keeps (in seconds, above 0)
  } cases[] = {
      {0, 0, now, true, false},
      {18, 0, now, false, false},
      {1, 1ull << 55, now, false, false},
      {1, 0, now + 3600000, false, false},  // in the future
      {3, 0, now - window_ms + 2000, true, true},
      {1, 0, now - window_ms - 2000, false, true},
  };
  for (const auto& c : cases) {
    if (c.needs_window && window <= 0) continue;
    MessagePtr m = reported(c.status, c.flags);
    impl(m)->when = c.when;
    // The difference is unsigned and wraps for the row in the future; the cast turns it back into
    // -3600000 for the printed text.
    EXPECT_EQ(c.expect, m->isEditable()) << c.status << " " << (int64_t)(now - c.when);
  }
}

// Plain texts go straight out; an empty one is refused with 133; a text
// with a link is sent (its preview made after the send: here a closed local
// port, so it ends at once); a missing file is refused with -1.
TEST_F(Message, SendOfTextsAndRefusals) {
  const struct {
    const char* text;
    // Null for a message without a file, in which case setFilePath is not called.
    const char* path;
    int32_t expect;
  } cases[] = {
      {"plain words", nullptr, 0},
      {"", nullptr, 133},
      {"see http://127.0.0.1:1/page", nullptr, 0},
      {"a file", "/nonexistent/kestro/file.txt", -1},
  };
  for (const auto& c : cases) {
    // A fresh message for each case, because a message that was sent before answers -1 and would
    // hide the result looked for.
    MessagePtr m(KestroMessageInstance("erin", 0));
    m->setMessage(c.text);
    if (c.path) m->setFilePath(c.path);
    EXPECT_EQ(c.expect, m->send()) << c.text;
  }
  MessagePtr rich(KestroMessageInstance("erin", 0));
  rich->setTitle("a title");
  rich->setMessage("and a text");
  EXPECT_EQ(0, rich->send());
  MessageParams row;
  Blob sender = {}, body = {};
  ASSERT_EQ(0, readMessage(store_now(store_engine()), impl(rich)->id, &row, &sender, &body));
  // The test never sets this flag itself. Giving the message a title next to its text is enough
  // for the stored row to be marked rich.
  EXPECT_EQ(MSG_FLAG_RICH, row.flags & MSG_FLAG_RICH);
  read_message_release(&row, &sender, &body);
}

namespace {

// Counts what reaches one listener and what the message showed then.
class Counting : public KestroListener {
 public:
  int messages = 0, updates = 0, statuses = 0;
  std::string last_text;
  int32_t onMessage(KestroMessage* m) override {
    messages++;
    last_text = m->getMessage() ? m->getMessage() : "";
    return 0;
  }
  // The comma operator counts first and then returns 0, so the running count never becomes the
  // callback's result.
  int32_t onMessageUpdate(KestroMessage*) override { return ++updates, 0; }
  int32_t onMessageStatus(KestroMessage*) override { return ++statuses, 0; }
  int32_t onPresence(KestroPresence*) override { return 0; }
  int32_t onConnectionStatus(int32_t) override { return 0; }
  void onEndToEndStatus(const char*, int32_t) override {}
};

}  // namespace

// A reader's listener takes the rows meant for it; statuses always go to
// the application's listener; without one nothing is delivered at all.
TEST_F(Message, NotificationsPickTheirListener) {
  CKestro* k = singleton();
  Counting app, reader;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.status = MSG_STATUS_RECEIVED;
  RichInfo rich;
  memset(&rich, 0, sizeof rich);
  rich.message = "hi";
  // Each row makes one bundle call and one status call. With the application's listener set, the
  // status reaches it even when the row's own listener takes the message. In the last row the
  // reader is set but the application's listener is not, and both counts stay 0.
  const struct {
    KestroListener* app_listener;
    KestroListener* row_listener;
    uint64_t flags;
    int app_messages, app_updates, app_statuses, reader_messages, reader_statuses;
  } cases[] = {
      {&app, nullptr, 0, 1, 0, 1, 0, 0},
      {&app, nullptr, MSG_FLAG_STATUS_UPDATE, 0, 1, 1, 0, 0},
      {&app, nullptr, MSG_FLAG_UPDATE, 1, 0, 1, 0, 0},  // bit 18 alone is no accepted update
      {&app, &reader, 0, 0, 0, 1, 1, 0},
      {nullptr, &reader, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Assigning a new object resets the counts in place, so the addresses held in the table stay
    // valid.
    app = Counting();
    reader = Counting();
    k->setListener(c.app_listener);
    p.flags = c.flags;
    p.listener = c.row_listener;
    EXPECT_EQ(0, k->on_message_bundle(&p, "alice", &rich));
    EXPECT_EQ(0, k->on_message_status(&p, "alice", 1));
    EXPECT_EQ(c.app_messages, app.messages);
    EXPECT_EQ(c.app_updates, app.updates);
    EXPECT_EQ(c.app_statuses, app.statuses);
    EXPECT_EQ(c.reader_messages, reader.messages);
    EXPECT_EQ(c.reader_statuses, reader.statuses);
  }
  k->setListener(&app);
  p.listener = nullptr;
  p.flags = 0;
  EXPECT_EQ(0, k->on_message(&p, "alice", "raw", 3));
  // The last row of the table ran without an application listener and left the counts at 0, so
  // this 1 comes from the raw message alone.
  EXPECT_EQ(1, app.messages);
  // app is a local object while the singleton lives on, so the listener must be taken off before
  // the function returns or the singleton would keep a dangling pointer.
  k->setListener(nullptr);
}
