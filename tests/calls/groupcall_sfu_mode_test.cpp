// An engine in SFU mode (server option bit 16 at login) sends its
// participant and information PDUs as server messages, as the service
// receives them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls/groupcall_fixture.h"
#include "runtime/clock.h"
#include "support/test_service.h"

namespace {

// Logs one engine in with bit 16 of the server flags set (0x10000 is 1 << 16), has it send one
// participant record and one information record, then decodes what the loopback service took from
// it to check routing and contents.
constexpr uint32_t kSfuModeFlag = 0x10000;

TEST(GroupCallSfuMode, ParticipantAndInformationGoAsServerMessages) {
  engine_clock_manual(1000000000);
  {
    // The inner block destroys the peer and the network while the manual clock is still in force;
    // the system clock returns only after that.
    qf::Network net;
    net.config.server_flags = kSfuModeFlag;
    ASSERT_TRUE(net.start());
    qf::Peer sfu;
    ASSERT_TRUE(sfu.make(&net, 1001, "sfu"));
    ASSERT_TRUE(sfu.online());
    ASSERT_EQ(1, sfu.e->get_server_flag_16());

    // The record has no ADD flag of its own. Sending it with SFU_PART_MODE_ADD sets the flag, so
    // the decoded flags below are ACTIVE and ADD.
    SfuParticipant r = gc::record(1002, 5, SFU_PART_ACTIVE, 9, "bob");
    SfuInfo info{};
    info.flags = 0x40;
    info.value3 = 3;
    info.text = "room full";
    ASSERT_EQ(0, sfu.e->sfu_send_participant(&r, SFU_PART_MODE_ADD));
    ASSERT_EQ(0, sfu.e->sfu_send_info(&info, 0));
    std::vector<TsRecord> sent;
    ASSERT_TRUE(qf::wait_until(
        [&] {
          // Each poll reads the whole record list again, so without this clear the same PDU would
          // be counted twice.
          sent.clear();
          for (const TsRecord& rec : test_service_records(&net.service))
            if (rec.from_uid == 1001 && rec.msg.type == 20) sent.push_back(rec);
          return sent.size() >= 2;
        },
        20000));
    for (const TsRecord& rec : sent) {
      EXPECT_EQ(0, rec.msg.channel);
      EXPECT_EQ(0u, rec.msg.groupid);
      EXPECT_TRUE(rec.msg.address == "1" || rec.msg.uid == net.config.system_uid);
      EXPECT_NE(0u, rec.msg.flags & MSG_FLAG_SYSTEM);
    }
    gc::Decoded participant(sent[0].msg.data);
    ASSERT_EQ(0, participant.rc);
    EXPECT_EQ(GROUPCALL_OP_PARTICIPANT, participant.pdu.operation);
    ASSERT_EQ(1, participant.pdu.participant_count);
    EXPECT_EQ(1002u, participant.records[0].uid);
    EXPECT_EQ(9u, participant.records[0].stamp);
    EXPECT_EQ((uint32_t)(SFU_PART_ACTIVE | SFU_PART_ADD), participant.records[0].flags);
    EXPECT_EQ("bob", std::string(participant.records[0].address, participant.records[0].address_len));
    gc::Decoded information(sent[1].msg.data);
    ASSERT_EQ(0, information.rc);
    EXPECT_EQ(GROUPCALL_OP_INFO, information.pdu.operation);
    // 0x40 was handed in and 0x42 arrives: sending adds bit 0x2.
    EXPECT_EQ(0x42u, information.pdu.info.flags);
    EXPECT_EQ(3u, information.pdu.info.value3);
    EXPECT_STREQ("room full", information.pdu.info.text);
  }
  engine_clock_system();
}

}  // namespace
