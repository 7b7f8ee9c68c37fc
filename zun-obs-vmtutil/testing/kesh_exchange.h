// A command run the way Kesh runs it, for unit tests of commands: the
// request to the session factory, and what came back to Kesh.
#ifndef ZUN_TESTING_KESH_EXCHANGE_H
#define ZUN_TESTING_KESH_EXCHANGE_H

#include <string>
#include <vector>

#include "fake_itc.h"
#include "message_builder.h"
#include "zun/cmd_session.h"
#include "zun/cmd_session_factory.h"

namespace zun {
namespace testing {

// The words as one command request from Kesh's routine keshRoutine.
inline Bytes commandRequest(const std::vector<std::string>& words, ZunObsRoutineId keshRoutine) {
  std::string area;
  for (const std::string& w : words) area += w + '\0';
  return subMessage(CmdSessionFactory::kRoutineId, keshRoutine, kesh::kCmdReq, kesh::kReqAreaOffset + area.size())
      .be32(kesh::kReqVersionOffset, kesh::kProtocolVersion)
      .u8(kesh::kReqArgCountOffset, static_cast<uint8_t>(words.size()))
      .be16(kesh::kReqAreaLengthOffset, static_cast<uint16_t>(area.size()))
      .text(kesh::kReqAreaOffset, area);
}

struct KeshAnswer {
  std::vector<std::string> prints;
  int returnValue = -1;  // from the end indication; -1 if none
  int rejectCause = -1;  // from the reject; -1 if none
};

// What the messages sent from index first on brought to kesh.
inline KeshAnswer keshAnswer(const std::vector<SentMessage>& sent, size_t first, itc_mbox_id_t kesh) {
  KeshAnswer a;
  for (size_t i = first; i < sent.size(); ++i) {
    const SentMessage& m = sent[i];
    if (m.to != kesh) continue;
    if (m.subMsgNo() == kesh::kPrintReq) a.prints.push_back(m.text(kesh::kPrintTextOffset, m.be16(kesh::kPrintLengthOffset)));
    if (m.subMsgNo() == kesh::kCmdEndInd) a.returnValue = m.bytes.at(kesh::kEndReturnValueOffset);
    if (m.subMsgNo() == kesh::kCmdRej) a.rejectCause = static_cast<int>(m.be32(kesh::kRejCauseOffset));
  }
  return a;
}

}  // namespace testing
}  // namespace zun

#endif  // ZUN_TESTING_KESH_EXCHANGE_H
