/*
 * Builds and reads the frames that two link ends exchange. Each put_ function appends one complete
 * frame to a send buffer: begin() reserves the room and writes the length and type, then the
 * function fills the fields. The one exception is put_message_header, which writes a fixed header
 * that the message bytes follow. parse_frame takes the bytes after a length field and reads them
 * through Fields, a bounds-checked cursor. It returns views into those bytes, so they are valid
 * only while the received buffer is.
 */
#include "link_frame.h"

#include <algorithm>

namespace zun::itc::link {

namespace {

// Reserves room for one frame of body bytes and writes its length and type;
// returns where the fields go.
uint8_t *begin(std::vector<uint8_t> *out, Frame type, std::size_t fields) {
  // Frames are appended at the current end, so frames already queued in the buffer stay as they
  // are.
  const std::size_t at = out->size();
  out->resize(at + kLengthSize + 1 + fields);
  uint8_t *p = out->data() + at;
  // The length counts the type byte and the fields but not itself: put_found's 8 field bytes give
  // a length of 9, and 13 bytes are appended.
  put_be32(p, static_cast<uint32_t>(1 + fields));
  p[kLengthSize] = static_cast<uint8_t>(type);
  return p + kLengthSize + 1;
}

// The caller must have reserved 2 + name.size() bytes here; the returned pointer is just past the
// name.
uint8_t *put_name(uint8_t *p, std::string_view name) {
  put_be16(p, static_cast<uint16_t>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) p[2 + i] = static_cast<uint8_t>(name[i]);
  return p + 2 + name.size();
}

// Walks the fields of one frame; every read checks the bounds.
class Fields {
 public:
  // pos_ never passes n_, so n_ - pos_ cannot wrap; a read that fails leaves pos_ where it was.
  Fields(const uint8_t *p, std::size_t n) : p_(p), n_(n) {}
  bool u8(uint8_t *v) {
    if (n_ - pos_ < 1) return false;
    *v = p_[pos_++];
    return true;
  }
  bool u16(uint16_t *v) {
    if (n_ - pos_ < 2) return false;
    *v = get_be16(p_ + pos_);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t *v) {
    if (n_ - pos_ < 4) return false;
    *v = get_be32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  bool text(std::size_t len, std::string_view *s) {
    if (n_ - pos_ < len) return false;
    *s = std::string_view(reinterpret_cast<const char *>(p_ + pos_), len);
    pos_ += len;
    return true;
  }
  bool name(std::string_view *s) {
    uint16_t len;
    // A name that fits but fails valid_name fails the whole frame, just as a short one does.
    return u16(&len) && text(len, s) && valid_name(*s);
  }
  bool unit(std::string_view *s) {
    uint8_t len;
    // Units carry a one-byte length, as put_hello writes them, and must pass valid_world.
    return u8(&len) && text(len, s) && valid_world(*s);
  }
  bool fixed(std::size_t len, const uint8_t **p) {
    if (n_ - pos_ < len) return false;
    *p = p_ + pos_;
    pos_ += len;
    return true;
  }
  // Consumes everything that is left, so done() is true afterwards.
  const uint8_t *rest(std::size_t *len) {
    *len = n_ - pos_;
    const uint8_t *r = p_ + pos_;
    pos_ = n_;
    return r;
  }
  bool done() const { return pos_ == n_; }

 private:
  const uint8_t *p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// An id that is a designator is refused wherever a mailbox id is expected.
bool mailbox_id(uint32_t id) { return !is_designator(id); }

}  // namespace

void put_hello(std::vector<uint8_t> *out, std::string_view unit, std::string_view peer, const Nonce &nonce) {
  // The fields are 4 magic, 2 version, 1 + unit, 1 + peer, then the nonce.
  uint8_t *p = begin(out, Frame::kHello, 4 + 2 + 1 + unit.size() + 1 + peer.size() + nonce.size());
  put_be32(p, kHelloMagic);
  put_be16(p + 4, kVersion);
  p += 6;
  for (std::string_view s : {unit, peer}) {
    *p++ = static_cast<uint8_t>(s.size());
    for (char c : s) *p++ = static_cast<uint8_t>(c);
  }
  std::copy(nonce.begin(), nonce.end(), p);
}

void put_proof(std::vector<uint8_t> *out, const Proof &proof) {
  std::copy(proof.begin(), proof.end(), begin(out, Frame::kProof, proof.size()));
}

// A ping has no fields: its length field is 1, the type byte alone.
void put_ping(std::vector<uint8_t> *out) { begin(out, Frame::kPing, 0); }

void put_lookup(std::vector<uint8_t> *out, uint32_t token, std::string_view name) {
  uint8_t *p = begin(out, Frame::kLookup, 4 + 2 + name.size());
  put_be32(p, token);
  put_name(p + 4, name);
}

void put_found(std::vector<uint8_t> *out, uint32_t token, uint32_t id) {
  uint8_t *p = begin(out, Frame::kFound, 8);
  put_be32(p, token);
  put_be32(p + 4, id);
}

void put_watch(std::vector<uint8_t> *out, std::string_view name) {
  put_name(begin(out, Frame::kWatch, 2 + name.size()), name);
}

void put_export(std::vector<uint8_t> *out, uint32_t id, std::string_view name) {
  uint8_t *p = begin(out, Frame::kExport, 4 + 2 + name.size());
  put_be32(p, id);
  put_name(p + 4, name);
}

void put_gone(std::vector<uint8_t> *out, uint32_t id) { put_be32(begin(out, Frame::kGone, 4), id); }

// The header goes into the caller's array rather than a vector, so the message bytes can be sent
// from elsewhere; a 100-byte message gives a length of 9 + 100 = 109.
void put_message_header(uint8_t out[kMessageHeader], uint32_t to, uint32_t from, std::size_t len) {
  put_be32(out, static_cast<uint32_t>(kMessageHeader - kLengthSize + len));
  out[kLengthSize] = static_cast<uint8_t>(Frame::kMessage);
  put_be32(out + kLengthSize + 1, to);
  put_be32(out + kLengthSize + 5, from);
}

bool parse_frame(const uint8_t *p, std::size_t n, Parsed *f, const char **why) {
  Fields r(p, n);
  uint8_t type;
  // A zero-byte body has no type byte to read.
  if (!r.u8(&type)) {
    *why = "empty frame";
    return false;
  }
  // The byte is cast before the switch; values outside the enum reach default.
  f->type = static_cast<Frame>(type);
  bool ok = false;
  switch (f->type) {
    case Frame::kHello: {
      uint32_t magic;
      ok = r.u32(&magic) && magic == kHelloMagic && r.u16(&f->version);
      // f->version already holds the received version, so the caller can report which version was
      // refused.
      if (ok && f->version != kVersion) {
        *why = "a hello of another version";
        return false;
      }
      ok = ok && r.unit(&f->unit) && r.unit(&f->peer) && r.fixed(kNonceSize, &f->nonce);
      break;
    }
    case Frame::kProof:
      ok = r.fixed(kProofSize, &f->proof);
      break;
    case Frame::kPing:
      ok = true;
      break;
    case Frame::kLookup:
      ok = r.u32(&f->token) && r.name(&f->name);
      break;
    case Frame::kFound:
      // kNoMbox is the answer for a lookup that found nothing; any other id must be a mailbox.
      ok = r.u32(&f->token) && r.u32(&f->id) && (f->id == kNoMbox || mailbox_id(f->id));
      break;
    case Frame::kWatch:
      ok = r.name(&f->name);
      break;
    case Frame::kExport:
      ok = r.u32(&f->id) && mailbox_id(f->id) && r.name(&f->name);
      break;
    case Frame::kGone:
      ok = r.u32(&f->id) && mailbox_id(f->id);
      break;
    case Frame::kMessage:
      ok = r.u32(&f->to) && r.u32(&f->from) && mailbox_id(f->to) && mailbox_id(f->from);
      if (ok) {
        f->msg = r.rest(&f->msg_len);
        // rest() takes every remaining byte as the message, which must then be between kMinMsgSize
        // and kMaxMsgSize.
        ok = f->msg_len >= kMinMsgSize && f->msg_len <= kMaxMsgSize;
      }
      break;
    default:
      *why = "unknown frame type";
      return false;
  }
  // done() rejects trailing bytes after a fixed layout; *why is set on every false return.
  if (!ok || !r.done()) {
    *why = "malformed frame";
    return false;
  }
  return true;
}

}  // namespace zun::itc::link
