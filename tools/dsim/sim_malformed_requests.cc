/*
 * Builds a fixed table of raw command-protocol requests to the factory routine, each paired with
 * the answer the daemon is expected to give, and lets a run draw one of them. request() writes the
 * header, version, argument count, area length and area one field at a time, so each field can
 * disagree with the others. cut() shortens a finished message to make requests that stop partway
 * through a field. malformedRequests() rebuilds the whole table on every call, and
 * randomMalformedRequest() draws one entry from that table.
 */
#include "sim_malformed_requests.h"

#include "cmd_protocol.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {

// A request of the command protocol with every field given: the area
// exactly as written, its length field and its count as said.
Bytes request(ZunObsRoutineId src, uint16_t submsgno, uint32_t version, uint8_t count, const std::string& area,
              size_t lengthField, size_t trailing = 0) {
  // The message is sized by the area actually written plus the trailing bytes, never by
  // lengthField. A larger length field therefore points past the end, as in "<area past the end>",
  // where the field says 17 for a 16-byte area.
  Bytes msg(kesh::kReqAreaOffset + area.size() + trailing, 0);
  wire::storeHost32(msg.data(), cmdclient::kSubMessageSignal);
  wire::storeBe16(msg.data() + submsg::kDestOffset, cmdclient::kFactoryRoutine);
  wire::storeBe16(msg.data() + submsg::kSrcOffset, src);
  wire::storeBe16(msg.data() + submsg::kSubMsgNoOffset, submsgno);
  wire::storeBe32(msg.data() + kesh::kReqVersionOffset, version);
  msg[kesh::kReqArgCountOffset] = count;
  // The length field is cast to 16 bits. 65535 is the largest value it can carry, which the "<area
  // of 65535 bytes>" case uses.
  wire::storeBe16(msg.data() + kesh::kReqAreaLengthOffset, static_cast<uint16_t>(lengthField));
  for (size_t i = 0; i < area.size(); ++i) msg[kesh::kReqAreaOffset + i] = static_cast<uint8_t>(area[i]);
  // Trailing bytes are 'J' rather than NUL, so they could not pass for an argument end; the last
  // entry expects the daemon to stop at lengthField.
  for (size_t i = 0; i < trailing; ++i) msg[kesh::kReqAreaOffset + area.size() + i] = 'J';
  return msg;
}

// Takes the message by value, so the shared good request stays whole for each cut made from it.
Bytes cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

// Every textual failure ends the command with return value 1 and the given line followed by a
// newline.
Expected output(const std::string& line) { return Expected::end(1, line + "\n"); }

}  // namespace

std::vector<RawRequest> malformedRequests(ZunObsRoutineId src) {
  using std::string;
  // The explicit size keeps the embedded NULs: "bbts", "fru", "status" and their three terminators
  // make 4+1+3+1+6+1 = 16 bytes.
  const string status("bbts\0fru\0status\0", 16);
  const string tsiStatus("bbts\0tsi\0status\0", 16);
  const Expected noCommand = output("No command received");
  const Expected countMismatch = output("Reported argument count does not match the actual number of arguments.");
  const Expected malformed = output("Malformed command request");
  const Expected badVersion = Expected::reject(kesh::kCauseBadVersion);
  const Expected notImplemented = Expected::reject(kesh::kCauseNotImplemented);
  const Expected fruHelp = Expected::end(1, fruUsage() + "\n");
  const Expected fruInvalid = Expected::end(1, "Invalid argument\n" + fruUsage() + "\n");
  const Expected tsiWrongCount = Expected::end(1, "Wrong number of arguments\n" + tsiUsage() + "\n");
  // A well-formed three-argument status request. The truncated cases cut it at field offsets, so
  // only the fields before the cut remain. For example, a cut at kReqVersionOffset + 2 leaves half
  // of the version word.
  const Bytes good = request(src, kesh::kCmdReq, 1, 3, status, status.size());
  // Entries whose args are a bracketed label describe the case rather than decoded arguments; the
  // others list the arguments the daemon should see.
  return {
      // Not a request: nothing comes back.
      {{"<submsgno 9>"}, request(src, 9, 1, 3, status, status.size()), Expected::none()},
      {{"<an abort to the factory>"}, cut(request(src, kesh::kAbortInd, 1, 3, status, status.size()), kesh::kPlainSize),
       Expected::none()},
      // The version first, before anything else is read.
      {{"<version 2>"}, request(src, kesh::kCmdReq, 2, 3, status, status.size()), badVersion},
      {{"<version 0, count 0>"}, request(src, kesh::kCmdReq, 0, 0, "", 0), badVersion},
      {{"<header alone>"}, cut(good, kesh::kReqVersionOffset), badVersion},
      {{"<half a version>"}, cut(good, kesh::kReqVersionOffset + 2), badVersion},
      // The area as the request says it is, checked against its size.
      {{"<version alone>"}, cut(good, kesh::kReqArgCountOffset), malformed},
      {{"<no area length>"}, cut(good, kesh::kReqAreaLengthOffset + 1), malformed},
      {{"<area past the end>"}, request(src, kesh::kCmdReq, 1, 3, status, status.size() + 1), malformed},
      {{"<area of 65535 bytes>"}, request(src, kesh::kCmdReq, 1, 3, status, 65535), malformed},
      {{"<empty area>"}, request(src, kesh::kCmdReq, 1, 0, "", 0), noCommand},
      {{"<empty area, count 3>"}, request(src, kesh::kCmdReq, 1, 3, status, 0), noCommand},
      {{"<count 0>"}, request(src, kesh::kCmdReq, 1, 0, status, status.size()), countMismatch},
      {{"<count 5>"}, request(src, kesh::kCmdReq, 1, 5, status, status.size()), countMismatch},
      {{"<one byte, count 0>"}, request(src, kesh::kCmdReq, 1, 0, string("\0", 1), 1), countMismatch},
      // The last byte ends the last argument, whatever it holds.
      {{"bbts", "fru", "-h"}, request(src, kesh::kCmdReq, 1, 3, string("bbts\0fru\0-hX", 12), 12), fruHelp},
      {{"bbts", "tsi", "status"}, request(src, kesh::kCmdReq, 1, 3, string("bbts\0tsi\0statusX", 16), 16),
       Expected::status()},
      {{"bbtsfr"}, request(src, kesh::kCmdReq, 1, 1, "bbtsfru", 7), notImplemented},
      {{""}, request(src, kesh::kCmdReq, 1, 1, string("\0", 1), 1), notImplemented},
      // Empty arguments count.
      {{"bbts", "", "status"}, request(src, kesh::kCmdReq, 1, 3, string("bbts\0\0status\0", 13), 13), notImplemented},
      {{"bbts", "fru", ""}, request(src, kesh::kCmdReq, 1, 3, string("bbts\0fru\0\0", 10), 10), fruInvalid},
      {{"<bbts tsi status and an empty one, count 3>"},
       request(src, kesh::kCmdReq, 1, 3, tsiStatus + string("\0", 1), 17), countMismatch},
      {{"bbts", "tsi", "status", ""}, request(src, kesh::kCmdReq, 1, 4, tsiStatus + string("\0", 1), 17),
       tsiWrongCount},
      // Bytes after the area are not the request's.
      {{"bbts", "fru", "status"}, request(src, kesh::kCmdReq, 1, 3, status, status.size(), 10), Expected::status()},
  };
}

RawRequest randomMalformedRequest(Random& r, ZunObsRoutineId src) {
  std::vector<RawRequest> all = malformedRequests(src);
  // Moves the chosen entry out of the local table, which is discarded on return.
  return std::move(all[r.below(all.size())]);
}

}  // namespace dsim
}  // namespace zun
