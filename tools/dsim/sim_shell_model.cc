/*
 * Checks the operator's side of the simulated unit: random commands and malformed requests run on
 * shells, and each answer is compared with what it is owed. Answers to adds and deletes of the
 * operator's link are checked against a link state learned from earlier answers; that state
 * becomes unknown while two such commands overlap or one goes unanswered. daemonSent and
 * daemonTook watch the messages between daemon and shells, tracking per shell the print routine
 * and whether the end was sent, and per (mailbox, routine) the prints still unanswered. tick
 * checks those print routines and the command time bound, then may start one command with a
 * freshly drawn manner.
 */
#include "sim_shell_model.h"

#include "cmd_protocol.h"
#include "sim_shell_commands.h"
#include "zun/wire.h"

namespace zun {
namespace dsim {

namespace {
// A busy shell whose command started more than this long ago fails the "answers every command"
// check in tick().
constexpr SimTime kCommandBound = 5 * kMinute;
// The 2 min bound plus 1 ms; checkPrintRoutines drops a routine only when now is strictly later
// than its last activity plus this.
constexpr SimTime kPrintRoutineBound = 2 * kMinute + kMs;
// A command's exchange takes microseconds: one on the operator's link not
// answered by then never will be (its shell died).
constexpr SimTime kLinkCommandLost = kMinute;

// Joins the arguments with single spaces, e.g. {"bbts", "tsi", "status"} gives "bbts tsi status";
// no arguments give an empty line.
std::string lineOf(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}
}  // namespace

// Resets the per-command print routine and end flag that daemonSent then fills in for this
// command.
void ShellModel::start(size_t shell, const std::vector<std::string>& args) {
  ctx_.note("shell" + std::to_string(shell) + ": " + lineOf(args));
  ++ctx_.report.commands;
  printRoutineOf_[shell] = 0;
  endSent_[shell] = false;
}

void ShellModel::run(size_t shell, const std::vector<std::string>& args, Shell::Done done) {
  Shell& s = *peers_.shells[shell];
  if (s.busy() || !s.up()) return;
  start(shell, args);
  s.run(args, followLink(args, std::move(done)));
  // An armed kill is scheduled only after the command has started, so its delay counts from the
  // start.
  if (insideKills_[shell].armed) killInsideCommand(shell);
}

void ShellModel::runRequest(size_t shell, const RawRequest& request) {
  Shell& s = *peers_.shells[shell];
  if (s.busy() || !s.up()) return;
  start(shell, request.args);
  const bool answerDue = request.expected.kind != Expected::Kind::kNone;
  // answerDue is false only when nothing is expected; the callback still checks the result against
  // that expectation.
  s.runBytes(request.args, request.bytes, answerDue, expect(request.args, request.expected));
  if (insideKills_[shell].armed) killInsideCommand(shell);
}

Shell::Done ShellModel::expect(const std::vector<std::string>& args, const Expected& expected) {
  // The line and expectation are captured by value, so the check does not depend on args outliving
  // the call; an empty mismatch means the answer is as owed.
  return [this, line = lineOf(args), expected](const Shell::Result& r) {
    const std::string mismatch = answerMismatch(expected, r);
    if (!mismatch.empty()) ctx_.fail("the daemon answers each command as it should: \"" + line + "\": " + mismatch);
  };
}

Shell::Done ShellModel::followLink(const std::vector<std::string>& args, Shell::Done done) {
  bool add = false;
  // Anything but a link add or delete keeps its callback unchanged; add tells which of the two it
  // is.
  if (!isLinkCommand(args, add)) return done;
  if (!isOperatorLinkCommand(args, add)) {
    // Where a real unit's link is, the daemon's FRU finder decides: either
    // answer will do, in its exact words.
    return [this, args, done = std::move(done)](const Shell::Result& r) {
      const std::string there = answerMismatch(linkAnswer(args, true), r);
      const std::string absent = answerMismatch(linkAnswer(args, false), r);
      if (!there.empty() && !absent.empty())
        ctx_.fail("the daemon answers each command as it should: \"" + lineOf(args) + "\": " + there);
      if (done) done(r);
    };
  }
  // Before the new command is recorded, in-flight link commands older than kLinkCommandLost are
  // dropped and make the state unknown; every one left is marked crossed, since the new command
  // overlaps it.
  for (auto it = linkCommands_.begin(); it != linkCommands_.end();) {
    if (ctx_.world.now() - it->second.started > kLinkCommandLost) {
      it = linkCommands_.erase(it);
      operatorLink_ = LinkState::kUnknown;
    } else {
      it->second.crossed = true;
      ++it;
    }
  }
  // The learned state is used only when no other link command is in flight; with one still
  // waiting, before is kUnknown and this answer goes unchecked.
  const LinkState before = linkCommands_.empty() ? operatorLink_ : LinkState::kUnknown;
  const uint64_t serial = nextLinkCommand_++;
  // Serials grow by one, so each key is new; the new command starts crossed if any other is still
  // in flight.
  linkCommands_[serial] = LinkCommand{ctx_.world.now(), !linkCommands_.empty()};
  return [this, args, add, before, serial, done = std::move(done)](const Shell::Result& r) {
    if (before != LinkState::kUnknown) {
      const std::string mismatch = answerMismatch(linkAnswer(args, before == LinkState::kThere), r);
      if (!mismatch.empty())
        ctx_.fail("the daemon answers each command as it should: \"" + lineOf(args) + "\" with the link " +
                  (before == LinkState::kThere ? "there" : "not there") + ": " + mismatch);
    }
    auto it = linkCommands_.find(serial);
    // A command dropped as lost is no longer found and counts as crossed.
    const bool crossed = it == linkCommands_.end() || it->second.crossed;
    if (it != linkCommands_.end()) linkCommands_.erase(it);
    // Whatever it answered, an add leaves the link there and a delete not.
    operatorLink_ = crossed || r.rejected ? LinkState::kUnknown : add ? LinkState::kThere : LinkState::kAbsent;
    if (done) done(r);
  };
}

void ShellModel::drawManner(size_t shell) {
  Random& r = ctx_.world.random();
  Shell::Manner m;
  // k is uniform over 0..39: 0–3 abort on start (10%), 4–5 no print answer, 6–7 a short one, 8–9 a
  // stranger answers a print (5% each); the other 30 values keep the default manner.
  const uint64_t k = r.below(40);
  m.abortOnStart = k < 4;
  if (k == 4 || k == 5) m.printAnswer = Shell::Manner::PrintAnswer::kNone;
  if (k == 6 || k == 7) m.printAnswer = Shell::Manner::PrintAnswer::kShort;
  strangerAnswers_[shell] = k == 8 || k == 9;
  peers_.shells[shell]->setManner(m);
}

void ShellModel::killInsideNextCommand(size_t shell, SimTime after, SimTime back) {
  insideKills_[shell] = InsideKill{true, after, back};
}

// A command's exchange lasts a few messages' latency, some hundred
// microseconds: a shell killed at a random moment is almost never inside one.
void ShellModel::killInsideCommand(size_t shell) {
  InsideKill& k = insideKills_[shell];
  // Disarmed even with faults off, so the kill never carries over to a later command.
  k.armed = false;
  if (!ctx_.faultsOn) return;
  const SimTime back = k.back;
  ctx_.world.after(k.after, [this, shell, back] {
    // A command already finished when the delay ends is not killed for.
    if (!peers_.shells[shell]->busy()) return;
    ctx_.note("kill shell" + std::to_string(shell) + " mid-command");
    peers_.shells[shell]->kill();
    ctx_.world.after(back, [this, shell] { peers_.shells[shell]->restart(); });
  });
}

void ShellModel::daemonTook(itc_mbox_id_t from, const Bytes& b) {
  // What is too short to be a print's answer answers nothing.
  if (b.size() < kesh::kPrintCfmSize) return;
  // The routine is read big-endian at byte offset 4; with the mailbox it keys the same entry
  // daemonSent made for the print. An answer matching no entry changes nothing.
  auto it = printing_.find({from, wire::loadBe16(b.data() + 4)});
  if (it == printing_.end()) return;
  it->second.lastActivity = ctx_.world.now();
  // Each answer taken cancels one print; the entry goes when none remains unanswered.
  if (--it->second.unanswered <= 0) printing_.erase(it);
}

void ShellModel::checkPrintRoutines() {
  size_t mayLive = 0;
  for (auto it = printing_.begin(); it != printing_.end();) {
    // Entries idle past the bound are dropped; those left are the routines the daemon may still
    // hold.
    if (ctx_.world.now() > it->second.lastActivity + kPrintRoutineBound) {
      it = printing_.erase(it);
    } else {
      ++mayLive;
      ++it;
    }
  }
  // The daemon's count comes from the callback given at construction.
  const size_t held = printRoutines_();
  if (held > mayLive)
    ctx_.fail("a command's print routine goes once its prints are answered, or at most 2 min after its last print "
              "or answer: the daemon holds " +
              std::to_string(held) + " print routines, " + std::to_string(mayLive) + " may still wait");
}

void ShellModel::tick() {
  checkPrintRoutines();
  for (size_t i = 0; i < peers_.shells.size(); ++i) {
    Shell& s = *peers_.shells[i];
    if (s.busy() && ctx_.world.now() - s.current().started > kCommandBound)
      ctx_.fail("the daemon answers every command: shell" + std::to_string(i) + " waits since " +
                timeText(s.current().started));
  }
  // A quiet point's drain runs no random command on any shell.
  if (ctx_.draining) return;
  // One shell is drawn; if it is busy or down, this tick runs nothing rather than trying another.
  const size_t i = ctx_.world.random().below(peers_.shells.size());
  if (peers_.shells[i]->busy() || !peers_.shells[i]->up()) return;
  drawManner(i);
  // One time in ten a malformed request, addressed to the shell's routine, replaces the random
  // command.
  if (ctx_.world.random().below(10) == 0) {
    runRequest(i, randomMalformedRequest(ctx_.world.random(), Shell::kRoutine));
    return;
  }
  const ShellCommand command = randomCommand(ctx_.world.random());
  // An add or delete of the operator's link is checked by run().
  run(i, command.args, command.operatorLink ? Shell::Done() : expect(command.args, command.expected));
}

Shell* ShellModel::byName(const std::string& name) {
  for (auto& s : peers_.shells)
    if (s->name() == name) return s.get();
  return nullptr;
}

void ShellModel::daemonSent(Shell& shell, itc_mbox_id_t to, const Bytes& b) {
  const cmdclient::Answer a = cmdclient::decodeAnswer(b.data(), b.size());
  auto who = [&shell, to] { return shell.name() + " (mailbox " + std::to_string(to) + ")"; };
  // Anything the decoder cannot read as an answer fails at once, before any other check.
  if (a.kind == cmdclient::Answer::Kind::kMalformed || a.kind == cmdclient::Answer::Kind::kUnexpected) {
    ctx_.fail("the daemon sends a shell only the command protocol's answers: " + who() + " is sent sub-message " +
              std::to_string(a.submsgno) + " of " + std::to_string(b.size()) + " bytes" +
              (a.problem.empty() ? "" : " (" + a.problem + ")"));
    return;
  }
  // The destination routine, big-endian at byte offset 4.
  const uint16_t dest = wire::loadBe16(b.data() + 4);
  // Prints are counted before the routine and liveness checks, so a print to a gone instance still
  // counts as one the daemon may wait on.
  if (a.kind == cmdclient::Answer::Kind::kPrint) {
    Printing& p = printing_[{to, a.srcRoutine}];
    ++p.unanswered;
    p.lastActivity = ctx_.world.now();
  }
  if (dest != Shell::kRoutine) {
    ctx_.fail("the daemon answers a shell at the routine that asked: " + who() + " is sent sub-message " +
              std::to_string(a.submsgno) + " for routine " + std::to_string(dest));
    return;
  }
  // Sends to a down shell or an old mailbox end here without any failure.
  if (!shell.up() || to != shell.mailbox()) return;  // a gone instance's command, or a stale one of it
  if (!shell.busy()) {
    ctx_.fail("the daemon answers only a command that runs: " + who() + " runs none and is sent sub-message " +
              std::to_string(a.submsgno));
    return;
  }
  // The shell's position in peers_.shells indexes every per-shell vector.
  size_t index = 0;
  while (index < peers_.shells.size() && peers_.shells[index].get() != &shell) ++index;
  if (endSent_[index]) {
    ctx_.fail("a command's end is the last the daemon sends of it: " + who() + " is sent sub-message " +
              std::to_string(a.submsgno) + " after the end of its command");
    return;
  }
  // After an end or reject, anything more sent to this command fails above.
  if (a.kind == cmdclient::Answer::Kind::kEnd || a.kind == cmdclient::Answer::Kind::kReject) endSent_[index] = true;
  if (a.kind != cmdclient::Answer::Kind::kPrint) return;
  if (strangerAnswers_[index]) {
    // Only the shell may answer its prints: the daemon must not take this.
    strangerAnswers_[index] = false;
    ctx_.world.send(peers_.stranger, ctx_.daemon, cmdclient::encodePrintCfm(a.srcRoutine, Shell::kRoutine));
  }
  uint16_t& routine = printRoutineOf_[index];
  // The first print of a command fixes its routine; 0 stands for none yet.
  if (routine == 0) routine = a.srcRoutine;
  if (a.srcRoutine != routine)
    ctx_.fail("a command's prints share one routine: " + who() + " gets a print from routine " +
              std::to_string(a.srcRoutine) + " after prints from routine " + std::to_string(routine));
}

}  // namespace dsim
}  // namespace zun
