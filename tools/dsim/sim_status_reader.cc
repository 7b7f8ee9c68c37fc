/*
 * Parses the daemon's two status outputs line by line. The text is first split on newlines, and a
 * missing final newline fails. A Lines cursor then hands each line to the reader for its place,
 * and each reader either fills a TsiStatus or FruStatus field or records the first error, with its
 * line number and text, through Lines::fail. readTsiStatus calls the readers in a fixed order
 * (version, service, controller count and lines, session count and lines, counters line, routines
 * line, counter table) and accepts nothing after the table; rules that span lines (counter sums,
 * procRef, mailbox and link order) are checked as lines are read or once all are in.
 */
#include "sim_status_reader.h"

#include <limits>
#include <set>

namespace zun {
namespace dsim {

namespace {

// One counter line: its label, and whether it is a reject reason (printed
// indented under "Setups rejected", whose value is their sum).
struct CounterRow {
  const char* label;
  bool reason;
};

// In the order the daemon prints them.
const CounterRow kCounterRows[] = {
    {"Setups requested", false},
    {"Setups confirmed", false},
    {"Setups rejected", false},
    {"connection rejected", true},
    {"PCEP association rejected", true},
    {"IP address registration rejected", true},
    {"no registration indication", true},
    {"session setup failed", true},
    {"session mismatch", true},
    {"invalid answer", true},
    {"service did not answer", true},
    {"service lost", true},
    {"invalid request", true},
    {"controller not connected", true},
    {"too many setups in flight", true},
    {"too many sessions held", true},
    {"Setups withdrawn", false},
    {"Setups in flight", false},
    {"Releases requested", false},
    {"Sessions walked back", false},
    {"Sessions forgotten, unanswered", false},
    {"Sessions forgotten, service lost", false},
    {"TSI UDP service found", false},
    {"TSI UDP service lost", false},
    {"Local Trace Controllers connected", false},
    {"Local Trace Controllers lost", false},
    {"Remote Trace Controllers connected", false},
    {"Remote Trace Controllers lost", false},
    {"Commands run", false},
    {"Commands failed", false},
};

// Every stage a session line may show; readSession refuses any other, and only "set up" may carry
// a handle.
const char* const kStages[] = {"connecting",   "associating", "registering",   "waiting for the indication",
                               "setting up",   "set up",      "releasing",     "pausing",
                               "unregistering", "deassociating", "closing"};

// compare clamps the count to what s holds, so a prefix longer than s simply fails to match
// instead of throwing.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The size test comes first because s.size() - suffix.size() would wrap below zero for a shorter
// s.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Decimal digits only, nothing around them, within max.
bool number(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  // The caller's bound is applied only now, so "4294967296" reads as a 64-bit value and is then
  // refused by number32.
  if (v > max) return false;
  out = v;
  return true;
}

bool number32(const std::string& s, uint32_t& out) {
  uint64_t v = 0;
  if (!number(s, std::numeric_limits<uint32_t>::max(), v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool size(const std::string& s, size_t& out) {
  uint64_t v = 0;
  if (!number(s, std::numeric_limits<size_t>::max(), v)) return false;
  out = static_cast<size_t>(v);
  return true;
}

// The text as its lines, each without its newline; false unless every line
// ends with one.
bool splitLines(const std::string& text, std::vector<std::string>& lines) {
  size_t from = 0;
  while (from < text.size()) {
    const size_t nl = text.find('\n', from);
    if (nl == std::string::npos) return false;
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return true;
}

// Reads lines in order; every reader takes the next one or reports why not.
class Lines {
 public:
  // error is held by reference, so every fail writes straight into the string the caller of
  // readTsiStatus or readFruStatus gets back.
  Lines(std::vector<std::string> lines, std::string& error) : lines_(std::move(lines)), error_(error) {}

  bool done() const { return next_ == lines_.size(); }
  // Points into lines_, which never changes after construction, so the pointer stays valid while
  // the Lines object lives.
  const std::string* peek() const { return done() ? nullptr : &lines_[next_]; }
  // The next line, or null (with the error) when there is none.
  const std::string* take(const char* what) {
    if (done()) {
      fail(std::string("missing ") + what);
      return nullptr;
    }
    return &lines_[next_++];
  }
  bool fail(const std::string& why) {
    if (error_.empty()) {
      error_ = "line " + std::to_string(next_) + ": " + why;
      if (next_ > 0 && next_ <= lines_.size()) error_ += ": \"" + lines_[next_ - 1] + "\"";
    }
    return false;
  }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::string& error_;
};

// A release and the revision it was built from, "0.1" or "0.1 (f2b40c2-dirty)",
// or one word (a build that names itself, as the simulator's does).
bool versionShape(const std::string& v) {
  // Letters and digits are always allowed; allowed adds the punctuation a part may hold. A release
  // may add only dots, a revision or a lone word may also add '_' and '-', and an empty part
  // fails.
  auto word = [](const std::string& w, const char* allowed) {
    if (w.empty()) return false;
    for (char c : w) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && std::string(allowed).find(c) == std::string::npos) return false;
    }
    return true;
  };
  const size_t open = v.find(" (");
  if (open == std::string::npos) return word(v, "._-");
  // For "0.1 (f2b40c2-dirty)", open is 3, the release is "0.1", the last character must be ')',
  // and the revision starts at 5 with length 19 - 3 - 3 = 13, which drops the parenthesis.
  return word(v.substr(0, open), ".") && v.back() == ')' && word(v.substr(open + 2, v.size() - open - 3), "._-");
}

bool readVersion(Lines& in, TsiStatus& s) {
  const std::string* line = in.take("the version line");
  if (line == nullptr) return false;
  const std::string prefix = "zun-diaghandler ";
  if (!startsWith(*line, prefix)) return in.fail("not the version line");
  s.version = line->substr(prefix.size());
  // "zun-diaghandler " with nothing after leaves an empty version, which versionShape refuses.
  return versionShape(s.version) || in.fail("a version of no known shape");
}

bool readService(Lines& in, TsiStatus& s) {
  const std::string* line = in.take("the TSI UDP service line");
  if (line == nullptr) return false;
  const std::string prefix = "TSI UDP service: ";
  if (!startsWith(*line, prefix)) return in.fail("not the TSI UDP service line");
  const std::string rest = line->substr(prefix.size());
  const std::string locating = "not located, locating ";
  // Three forms. "not located" sets nothing. "not located, locating <name>" sets the name and
  // locating. Any other text must be "<name>, mailbox <n>".
  if (rest == "not located") return true;
  if (startsWith(rest, locating)) {
    s.serviceName = rest.substr(locating.size());
    s.locating = true;
    return !s.serviceName.empty() || in.fail("no name being located");
  }
  const size_t at = rest.rfind(", mailbox ");
  uint32_t mbox = 0;
  // The split is at the rightmost ", mailbox " (10 characters), so a name holding those words
  // still reads. A match at 0 is refused because it leaves no name, and "tsi" alone fails for want
  // of a mailbox.
  if (at == std::string::npos || at == 0 || !number32(rest.substr(at + 10), mbox))
    return in.fail("a service line without name and mailbox");
  s.serviceName = rest.substr(0, at);
  s.serviceMailbox = mbox;
  return true;
}

bool readController(Lines& in, TsiStatus& s) {
  const std::string* line = in.take("a Trace Controller line");
  if (line == nullptr) return false;
  if (!startsWith(*line, "  ")) return in.fail("not a Trace Controller line");
  ListedController c;
  // "  <name>, mailbox <n>, local|remote, reference <r>"; the name is read
  // from the right, since it is a mailbox name of a peer's choosing.
  const size_t ref = line->rfind(", reference ");
  // 12 is the length of ", reference "; no number, or anything after it, fails number32.
  if (ref == std::string::npos || !number32(line->substr(ref + 12), c.reference))
    return in.fail("a Trace Controller without its reference");
  // head runs from after the two-space indent up to the reference. For a remote controller named
  // "unitB/tc, mailbox 7, local" at mailbox 9 it is "unitB/tc, mailbox 7, local, mailbox 9,
  // remote". Stripping ", remote" (8 characters; ", local" is 7) and splitting at the last ",
  // mailbox " gives the whole name back.
  std::string head = line->substr(2, ref - 2);
  if (endsWith(head, ", local")) {
    head.resize(head.size() - 7);
  } else if (endsWith(head, ", remote")) {
    c.remote = true;
    head.resize(head.size() - 8);
  } else {
    return in.fail("a Trace Controller neither local nor remote");
  }
  const size_t mbox = head.rfind(", mailbox ");
  if (mbox == std::string::npos || mbox == 0 || !number32(head.substr(mbox + 10), c.mailbox))
    return in.fail("a Trace Controller without name and mailbox");
  c.name = head.substr(0, mbox);
  s.controllers.push_back(c);
  return true;
}

bool readSession(Lines& in, TsiStatus& s) {
  const std::string* line = in.take("a session line");
  if (line == nullptr) return false;
  const std::string prefix = "  procRef ";
  const size_t colon = line->find(": ");
  ListedSession t;
  if (!startsWith(*line, prefix) || colon == std::string::npos ||
      !number32(line->substr(prefix.size(), colon - prefix.size()), t.procRef))
    return in.fail("not a session line");
  // The rest is taken apart from the right: an optional ", handle <h>" last, then the stage after
  // the last ", " (no stage holds a comma), and what is left is "no controller" or "<owner>
  // sessionRef <n>". So "tc0 sessionRef 7, set up, handle 5" gives owner tc0, sessionRef 7, stage
  // "set up" and handle 5.
  std::string rest = line->substr(colon + 2);
  const size_t handle = rest.rfind(", handle ");
  if (handle != std::string::npos) {
    uint32_t h = 0;
    if (!number32(rest.substr(handle + 9), h)) return in.fail("a session handle that is no number");
    t.handle = h;
    rest.resize(handle);
  }
  const size_t stage = rest.rfind(", ");
  if (stage == std::string::npos) return in.fail("a session without its stage");
  t.stage = rest.substr(stage + 2);
  rest.resize(stage);
  bool known = false;
  for (const char* k : kStages) known = known || t.stage == k;
  if (!known) return in.fail("a session stage it does not know");
  // A handle and "set up" come together or not at all: "pausing, handle 3" fails, and so does "set
  // up" without a handle.
  if ((t.stage == "set up") != t.handle.has_value())
    return in.fail("a handle is shown exactly with a session set up");
  // With "no controller" the owner stays empty and sessionRef stays 0.
  if (rest != "no controller") {
    const size_t ref = rest.rfind(" sessionRef ");
    if (ref == std::string::npos || ref == 0 || !number32(rest.substr(ref + 12), t.sessionRef))
      return in.fail("a session owner without its sessionRef");
    t.owner = rest.substr(0, ref);
  }
  // procRefs must rise strictly, so a repeated procRef fails as well as a falling one (4, then 3).
  if (!s.sessions.empty() && s.sessions.back().procRef >= t.procRef) return in.fail("sessions out of procRef order");
  s.sessions.push_back(t);
  return true;
}

// "<label>: <count>" where the count says how many lines of its kind follow.
bool readCount(Lines& in, const std::string& label, size_t& count) {
  const std::string* line = in.take(label.c_str());
  if (line == nullptr) return false;
  if (!startsWith(*line, label + ": ") || !size(line->substr(label.size() + 2), count))
    return in.fail("expected \"" + label + ": <count>\"");
  return true;
}

bool readNextCounters(Lines& in, TsiStatus& s) {
  const std::string* line = in.take("the counters line");
  if (line == nullptr) return false;
  const std::string a = "Counters: procRef ", b = ", sessionSerial ", c = ", sessionKey ";
  const size_t pb = line->find(b), pc = line->find(c);
  // The second label must come after the first, and each number is the text between the labels, so
  // "Counters: procRef 1, sessionSerial 1, sessionKey 1" gives 1, 1 and 1.
  if (!startsWith(*line, a) || pb == std::string::npos || pc == std::string::npos || pc < pb ||
      !number32(line->substr(a.size(), pb - a.size()), s.nextProcRef) ||
      !number32(line->substr(pb + b.size(), pc - pb - b.size()), s.nextSessionSerial) ||
      !number32(line->substr(pc + c.size()), s.nextSessionKey))
    return in.fail("not the counters line");
  return true;
}

bool readRoutines(Lines& in, TsiStatus& s) {
  const std::string* line = in.take("the routines line");
  if (line == nullptr) return false;
  const std::string a = "Routines in use: ";
  const size_t of = line->find(" of ");
  // "5 of 1200" reads; "1201 of 1200" fails, since no more routines can be in use than the
  // maximum.
  if (!startsWith(*line, a) || of == std::string::npos || !size(line->substr(a.size(), of - a.size()), s.routinesInUse) ||
      !size(line->substr(of + 4), s.routinesMax) || s.routinesInUse > s.routinesMax)
    return in.fail("not the routines line");
  return true;
}

// Each row of kCounterRows must be the next line, in table order, with a reason indented two
// spaces; values are full 64-bit. reasons sums the indented rows so that both totals can be
// checked once all rows are in.
bool readCounterLines(Lines& in, TsiStatus& s) {
  uint64_t reasons = 0;
  for (const CounterRow& row : kCounterRows) {
    const std::string* line = in.take(row.label);
    if (line == nullptr) return false;
    const std::string prefix = std::string(row.reason ? "  " : "") + row.label + ": ";
    uint64_t v = 0;
    if (!startsWith(*line, prefix) || !number(line->substr(prefix.size()), std::numeric_limits<uint64_t>::max(), v))
      return in.fail(std::string("expected \"") + prefix + "<count>\"");
    s.counters[row.label] = v;
    if (row.reason) reasons += v;
  }
  // With every row at zero but "Setups rejected: 1", reasons is 0 and this fails; the next check
  // fails likewise for "Setups requested: 1".
  if (s.counters.at("Setups rejected") != reasons) return in.fail("\"Setups rejected\" is not the sum of its reasons");
  // Every setup asked for has ended one way or is still on its way.
  if (s.counters.at("Setups requested") != s.counters.at("Setups confirmed") + reasons +
                                               s.counters.at("Setups withdrawn") + s.counters.at("Setups in flight"))
    return in.fail("\"Setups requested\" is not confirmed + rejected + withdrawn + in flight");
  return true;
}

}  // namespace

// Built once, on the first call, from the rows marked as reasons in table order; the returned
// reference stays valid for the rest of the program.
const std::vector<std::string>& tsiRejectLabels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> v;
    for (const CounterRow& row : kCounterRows)
      if (row.reason) v.emplace_back(row.label);
    return v;
  }();
  return labels;
}

std::optional<TsiStatus> readTsiStatus(const std::string& text, std::string& error) {
  // Cleared first because Lines::fail writes only into an empty error.
  error.clear();
  std::vector<std::string> lines;
  if (!splitLines(text, lines)) {
    error = "the last line has no newline";
    return std::nullopt;
  }
  Lines in(std::move(lines), error);
  TsiStatus s;
  size_t controllers = 0, sessions = 0;
  // Each reader stops at its first failure and has already set the error.
  if (!readVersion(in, s) || !readService(in, s) || !readCount(in, "Trace Controllers", controllers))
    return std::nullopt;
  for (size_t i = 0; i < controllers; ++i)
    if (!readController(in, s)) return std::nullopt;
  if (!readCount(in, "Sessions", sessions)) return std::nullopt;
  for (size_t i = 0; i < sessions; ++i)
    if (!readSession(in, s)) return std::nullopt;
  if (!readNextCounters(in, s) || !readRoutines(in, s) || !readCounterLines(in, s)) return std::nullopt;
  // The extra line is taken before failing so that the error quotes it.
  if (!in.done()) {
    in.take("");
    in.fail("a line after the last counter");
    return std::nullopt;
  }
  // Checked only after every line is read, so the error is set directly and names the later
  // mailbox. Strict order also refuses a mailbox listed twice, and mailbox 9 before 8 fails.
  for (size_t i = 1; i < s.controllers.size(); ++i) {
    if (s.controllers[i - 1].mailbox >= s.controllers[i].mailbox) {
      error = "Trace Controllers not listed once each in mailbox order (mailbox " +
              std::to_string(s.controllers[i].mailbox) + ")";
      return std::nullopt;
    }
  }
  return s;
}

// Accepts either the single line "No known links", or "Active links:", its names, one blank line,
// "Inactive links:" and its names to the end. An empty text splits to no lines and fails on the
// missing header, and "No known links" without its newline fails in splitLines.
std::optional<FruStatus> readFruStatus(const std::string& text, std::string& error) {
  error.clear();
  std::vector<std::string> lines;
  if (!splitLines(text, lines)) {
    error = "the last line has no newline";
    return std::nullopt;
  }
  FruStatus s;
  // It counts only when alone; with any other line after it, the text falls through to the header
  // check and fails there.
  if (lines.size() == 1 && lines[0] == "No known links") return s;
  Lines in(std::move(lines), error);
  const std::string* line = in.take("\"Active links:\"");
  if (line == nullptr) return std::nullopt;
  if (*line != "Active links:") {
    in.fail("expected \"Active links:\" or \"No known links\" alone");
    return std::nullopt;
  }
  std::vector<std::string>* list = &s.active;
  // A text that ends before the blank line fails here. So in "Active links:\nunitB\nInactive
  // links:\n" the second header is read as a name, and the error is the missing blank line.
  while ((line = in.take("the blank line before \"Inactive links:\"")) != nullptr && !line->empty()) {
    s.active.push_back(*line);
  }
  if (line == nullptr) return std::nullopt;
  line = in.take("\"Inactive links:\"");
  if (line == nullptr) return std::nullopt;
  if (*line != "Inactive links:") {
    in.fail("expected \"Inactive links:\"");
    return std::nullopt;
  }
  list = &s.inactive;
  // Every remaining line is an inactive name; take cannot fail after peek found a line. A blank
  // name fails, so a trailing empty line is refused.
  while ((line = in.peek()) != nullptr) {
    in.take("");
    if (line->empty()) {
      in.fail("a blank link name");
      return std::nullopt;
    }
    list->push_back(*line);
  }
  // Two empty lists must be printed as "No known links", so "Active links:\n\nInactive links:\n"
  // fails.
  if (s.active.empty() && s.inactive.empty()) {
    error = "both lists empty where \"No known links\" belongs";
    return std::nullopt;
  }
  // Each list in address order, and no link in both.
  std::set<std::string> seen;
  for (const auto* l : {&s.active, &s.inactive}) {
    for (size_t i = 0; i < l->size(); ++i) {
      // std::string's >= compares characters, so "unitC" before "unitB" fails. Strict order
      // already forbids a repeat within one list, and seen catches a name that appears in both.
      if ((i > 0 && (*l)[i - 1] >= (*l)[i]) || !seen.insert((*l)[i]).second) {
        error = "link \"" + (*l)[i] + "\" out of address order or listed twice";
        return std::nullopt;
      }
    }
  }
  return s;
}

}  // namespace dsim
}  // namespace zun
