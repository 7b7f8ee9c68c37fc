/*
 * Lists the commands the simulated shells type and the answer the daemon owes each: status and
 * operator-link add/delete commands, malformed fru and tsi forms, and forms the daemon does not
 * serve. Expected describes one answer, and answerMismatch holds a shell's Result against it,
 * giving a reason or an empty string. randomCommand draws from the three lists with fixed weights,
 * and everyCommand returns all of them for the tests. isLinkCommand and linkAnswer choose the
 * answer to an add or delete by whether the link is there.
 */
#include "sim_shell_commands.h"

#include "cmd_protocol.h"

namespace zun {
namespace dsim {

namespace {

// Appended to both usage texts, after the blank line that ends their syntax part.
const char* const kClosing =
    "Use @<TPZ name> to specify an TPZ, e.g. dvex @VORA log status *\n"
    "If TPZ name is not specified, the command will try to find a controller \n"
    "by looking at the agent expression and if this fails it will run on \n"
    "the default controller.\n";

const char* const kWrongCount = "Wrong number of arguments\n";
const char* const kInvalid = "Invalid argument\n";

// A leaf's answer to a mistake: the message, its usage text, and the
// newline an output session ends with; return value 1.
Expected fruError(const std::string& message) { return Expected::end(1, message + fruUsage() + "\n"); }
// Example: tsiError(kWrongCount) is "Wrong number of arguments\n", then tsiUsage(), then "\n",
// with return value 1.
Expected tsiError(const std::string& message) { return Expected::end(1, message + tsiUsage() + "\n"); }

// One typed form and its fixed answer, before it becomes a ShellCommand that is not an
// operator-link command.
struct Form {
  std::vector<std::string> args;
  Expected expected;
};

// Not the daemon's: "bbts" serves only fru and tsi, and the daemon no other
// top-level command; each is rejected as not implemented.
std::vector<Form> foreignForms() {
  // A reject prints nothing, so answerMismatch also checks that the output is empty for each of
  // these.
  const Expected no = Expected::reject(kesh::kCauseNotImplemented);
  return {
      {{"bbts", "log", "status"}, no}, {{"bbts"}, no},         {{"bbts", "-h"}, no},
      {{"bbts", "--help"}, no},        {{"bbts", "frux"}, no}, {{"bbts", "@VORA", "fru", "status"}, no},
      {{"bbts", ""}, no},              {{"bbts", "FRU", "status"}, no}, {{"dvex", "log", "status"}, no},
  };
}

// Help, wrong counts, unknown options and words, a name with a slash, a
// delete of a link that is not there: each answered with its message.
std::vector<Form> oddForms() {
  // A delete of a link that is not there gets no usage text, only this line with the name quoted
  // and return value 1. A delete keeps a slash ("unit/Y"), but an add refuses one.
  const std::string fail = "Failed to delete fru with link \"";
  return {
      {{"bbts", "fru"}, fruError(kWrongCount)},
      {{"bbts", "fru", "-h"}, fruError("")},
      {{"bbts", "fru", "--help"}, fruError("")},
      {{"bbts", "fru", "add", "-h"}, fruError("")},
      {{"bbts", "fru", "-h", "add", "unitY"}, fruError("")},
      {{"bbts", "fru", "--bogus"}, fruError("Unknown option --bogus")},
      {{"bbts", "fru", "--"}, fruError("Unknown option --")},
      {{"bbts", "fru", "-x"}, fruError("Unknown option '-x'")},
      {{"bbts", "fru", "-hx"}, fruError("Unknown option '-x'")},
      {{"bbts", "fru", "status", "-q"}, fruError("Unknown option '-q'")},
      {{"bbts", "fru", "add"}, fruError(kWrongCount)},
      {{"bbts", "fru", "del"}, fruError(kWrongCount)},
      {{"bbts", "fru", "delete"}, fruError(kWrongCount)},
      {{"bbts", "fru", "status", "a", "b"}, fruError(kWrongCount)},
      {{"bbts", "fru", "add", "unitY", "now"}, fruError(kWrongCount)},
      {{"bbts", "fru", "add", "unit/Z"}, fruError("Invalid link name: '/' is not allowed\n")},
      {{"bbts", "fru", "status", "a"}, fruError(kInvalid)},
      {{"bbts", "fru", "frob"}, fruError(kInvalid)},
      {{"bbts", "fru", ""}, fruError(kInvalid)},
      {{"bbts", "fru", "-"}, fruError(kInvalid)},
      {{"bbts", "fru", "del", "unitY"}, Expected::end(1, fail + "unitY\"\n")},
      {{"bbts", "fru", "delete", "unit/Y"}, Expected::end(1, fail + "unit/Y\"\n")},
      {{"bbts", "tsi"}, tsiError(kWrongCount)},
      {{"bbts", "tsi", "-h"}, tsiError("")},
      {{"bbts", "tsi", "--help"}, tsiError("")},
      {{"bbts", "tsi", "status", "-h"}, tsiError("")},
      {{"bbts", "tsi", "status", "extra"}, tsiError(kWrongCount)},
      {{"bbts", "tsi", "status", "status"}, tsiError(kWrongCount)},
      {{"bbts", "tsi", "--verbose"}, tsiError("Unknown option --verbose")},
      {{"bbts", "tsi", "-v"}, tsiError("Unknown option '-v'")},
      {{"bbts", "tsi", "nosuch"}, tsiError(kInvalid)},
  };
}

// Where two outputs part, with a little of each from there.
std::string outputMismatch(const std::string& expected, const std::string& got) {
  // at ends as the length of the shared prefix, or at the shorter output's end when one is a
  // prefix of the other.
  size_t at = 0;
  while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
  // The window starts 20 bytes before the parting point, or at 0. Example: a difference at byte 35
  // gives from 15, and each piece shows up to 60 bytes from there. from never passes either size,
  // so substr stays in range.
  const size_t from = at < 20 ? 0 : at - 20;
  auto piece = [from](const std::string& s) {
    std::string out;
    for (char c : s.substr(from, 60)) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "\"" + out + "\"";
  };
  return "output of " + std::to_string(got.size()) + " bytes parts from the " + std::to_string(expected.size()) +
         " expected at byte " + std::to_string(at) + ": expected " + piece(expected) + ", got " + piece(got) +
         " (from byte " + std::to_string(from) + ")";
}

}  // namespace

// output keeps its default kExact, so the text is compared byte for byte.
Expected Expected::end(uint8_t returnValue, std::string text) {
  Expected e;
  e.kind = Kind::kEnd;
  e.returnValue = returnValue;
  e.text = std::move(text);
  return e;
}

// Return value 0 is still required; only the printed text is left to the status checks.
Expected Expected::status() {
  Expected e;
  e.kind = Kind::kEnd;
  e.output = Output::kElsewhere;
  return e;
}

Expected Expected::reject(uint32_t cause) {
  Expected e;
  e.kind = Kind::kReject;
  e.cause = cause;
  return e;
}

Expected Expected::none() {
  Expected e;
  e.kind = Kind::kNone;
  return e;
}

// Nothing is known of a result that did not come, so kNone returns a mismatch whatever it is
// given. Callers that expect no answer must check that none was sent instead of calling this.
std::string answerMismatch(const Expected& expected, const Shell::Result& result) {
  switch (expected.kind) {
    case Expected::Kind::kNone:
      return "no answer expected, got " + std::string(result.rejected ? "a reject" : "an end");
    case Expected::Kind::kReject:
      if (!result.rejected) return "a reject with cause " + std::to_string(expected.cause) + " expected, got an end";
      if (result.cause != expected.cause)
        return "a reject with cause " + std::to_string(expected.cause) + " expected, got cause " +
               std::to_string(result.cause);
      // A reject is checked in this order: that it is a reject, then its cause, then that nothing
      // was printed.
      if (!result.output.empty()) return "nothing printed before a reject, got \"" + result.output + "\"";
      return std::string();
    case Expected::Kind::kEnd:
      break;
  }
  // The ended flag is not looked at: a default Result (not ended, return value 0, empty output)
  // matches status().
  if (result.rejected) return "an end with " + std::to_string(expected.returnValue) + " expected, got a reject";
  if (result.returnValue != expected.returnValue)
    return "return value " + std::to_string(expected.returnValue) + " expected, got " +
           std::to_string(result.returnValue);
  // Only a kExact answer compares text; kElsewhere skips it.
  if (expected.output == Expected::Output::kExact && result.output != expected.text) return outputMismatch(expected.text, result.output);
  return std::string();
}

// Built once on first use as a function-local static, so the reference returned stays valid for
// the whole process.
const std::string& fruUsage() {
  static const std::string text =
      std::string("\nInfo:\n"
                  "  Manage known FRUs of tracecontroller\n"
                  "   Manage the list of known FRU:S in the TraceController\n"
                  "\nSyntax:\n"
                  "  fru [--help] [@<TPZ Name>] <subcmd>\n"
                  "   add <link name>             Notify TraceController about a new FRU with a C2 link name\n"
                  "   del|delete <link name>      Remove a FRU from the list in TraceController\n"
                  "   status                      Show the list of known FRU:s\n"
                  "\n") +
      kClosing;
  return text;
}

const std::string& tsiUsage() {
  static const std::string text =
      std::string("\nInfo:\n"
                  "  Show the TSI sessions of tracecontrollers\n"
                  "   Show the TSI UDP service, the TraceControllers and their sessions\n"
                  "\nSyntax:\n"
                  "  tsi [--help] [@<TPZ Name>] <subcmd>\n"
                  "   status                      Show the TSI UDP service, TraceControllers, sessions and counters\n"
                  "\n") +
      kClosing;
  return text;
}

// This needs exactly four words with "bbts fru" first, and a last word that is not an option: "-"
// alone passes, "-h" does not. add is set before the verb is checked, so "status" returns false
// with add false. A delete of a slashed name is still a link command.
bool isLinkCommand(const std::vector<std::string>& args, bool& add) {
  if (args.size() != 4 || args[0] != "bbts" || args[1] != "fru") return false;
  // A word of two or more characters that starts with '-' is an option.
  if (args[3].size() >= 2 && args[3][0] == '-') return false;
  add = args[2] == "add";
  // An add of a name with '/' is answered before any link is looked at.
  if (add) return args[3].find('/') == std::string::npos;
  return args[2] == "del" || args[2] == "delete";
}

// This is the same test, narrowed to the link the shells own.
bool isOperatorLinkCommand(const std::vector<std::string>& args, bool& add) {
  return isLinkCommand(args, add) && args[3] == kOperatorLink;
}

// The result of isLinkCommand is ignored, so args that are not a link command are answered as a
// delete. Example: an add with the link there gives add == linkThere, so the answer is end(1,
// "Failed to add fru with link \"unitZ\"\n"). An add with the link absent gives end(0, "").
Expected linkAnswer(const std::vector<std::string>& args, bool linkThere) {
  bool add = false;
  isLinkCommand(args, add);
  // An add fails while the link is there, a delete while it is not.
  if (add != linkThere) return Expected::end(0, "");
  return Expected::end(1, std::string(add ? "Failed to add fru with link \"" : "Failed to delete fru with link \"") +
                              args[3] + "\"\n");
}

namespace {

// Add and delete a unit that does not answer: deleting a real unit's
// address would take its controllers away on purpose.
std::vector<ShellCommand> usualCommands() {
  // Five commands: two status leaves and three operator-link verbs, each holding the answer for
  // the link not there.
  std::vector<ShellCommand> out;
  for (const char* leaf : {"tsi", "fru"}) out.push_back(ShellCommand{{"bbts", leaf, "status"}, Expected::status(), false});
  for (const char* verb : {"add", "del", "delete"}) {
    std::vector<std::string> args{"bbts", "fru", verb, kOperatorLink};
    out.push_back(ShellCommand{args, linkAnswer(args, false), true});
  }
  return out;
}

std::vector<ShellCommand> commandsOf(const std::vector<Form>& forms) {
  std::vector<ShellCommand> out;
  // Forms from the fixed lists never count as operator-link commands, whatever their args.
  for (const Form& f : forms) out.push_back(ShellCommand{f.args, f.expected, false});
  return out;
}

}  // namespace

// Order: usual, then odd, then foreign.
std::vector<ShellCommand> everyCommand() {
  std::vector<ShellCommand> out = usualCommands();
  for (const auto& list : {commandsOf(oddForms()), commandsOf(foreignForms())})
    out.insert(out.end(), list.begin(), list.end());
  return out;
}

// The lists are built once and shared by every call; r is drawn once or twice per call.
ShellCommand randomCommand(Random& r) {
  static const std::vector<ShellCommand> usual = usualCommands();
  static const std::vector<ShellCommand> odd = commandsOf(oddForms());
  static const std::vector<ShellCommand> foreign = commandsOf(foreignForms());
  // Of 20 picks, 14 go to usual (pick % 5 gives "delete" 2 of them and each other command 3), 5 go
  // to odd and 1 goes to foreign.
  const uint64_t pick = r.below(20);
  if (pick < 14) return usual[pick % usual.size()];
  return pick < 19 ? odd[r.below(odd.size())] : foreign[r.below(foreign.size())];
}

}  // namespace dsim
}  // namespace zun
