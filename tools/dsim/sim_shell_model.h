// The model of the operator's side: shells run random commands through the
// daemon's command protocol, and now and then a malformed request, and each
// must get the answer it is owed (sim_shell_commands.h) in time.  Shells can
// be killed inside a command's exchange, abort a command as it starts, and
// leave prints unanswered or answer them wrongly.
#ifndef ZUN_DSIM_SIM_SHELL_MODEL_H
#define ZUN_DSIM_SIM_SHELL_MODEL_H

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim_context.h"
#include "sim_malformed_requests.h"
#include "sim_shell_commands.h"
#include "sim_unit_peers.h"

namespace zun {
namespace dsim {

class ShellModel {
 public:
  // How many print routines the daemon holds now.
  using PrintRoutineCount = std::function<size_t()>;

  ShellModel(SimContext& ctx, UnitPeers& peers, PrintRoutineCount printRoutines)
      : ctx_(ctx), peers_(peers), printRoutines_(std::move(printRoutines)), insideKills_(peers.shells.size()) {}

  // Runs the command on the shell unless it is busy or down.
  void run(size_t shell, const std::vector<std::string>& args, Shell::Done done);
  // Sends the request as it is; checks the answer against what it is owed.
  void runRequest(size_t shell, const RawRequest& request);
  // The shell dies after `after` inside its next command, back after `back`.
  void killInsideNextCommand(size_t shell, SimTime after, SimTime back);
  // Every command ends in time; a random command on a random shell.
  void tick();
  // The shell whose mailboxes (any instance) carry this name; none when no
  // shell's do.
  Shell* byName(const std::string& name);
  // The daemon sent bytes to a mailbox of this shell (live or gone): the
  // answers of the command protocol, to the shell's routine, and to a live
  // instance only while it runs a command, its prints all from one routine.
  void daemonSent(Shell& shell, itc_mbox_id_t to, const Bytes& bytes);
  // The daemon took bytes from a mailbox of this shell (a print's answer).
  void daemonTook(itc_mbox_id_t from, const Bytes& bytes);

 private:
  void killInsideCommand(size_t shell);
  void start(size_t shell, const std::vector<std::string>& args);
  // Checks the answer to an add or delete of a link: of the operator's link
  // against where the link is, learning from it where the link is now; of
  // a real unit's, that it is one of the two answers in their words.
  Shell::Done followLink(const std::vector<std::string>& args, Shell::Done done);
  // How the next command of a shell goes about it, now and then oddly.
  void drawManner(size_t shell);
  // The answer to a command run by tick().
  Shell::Done expect(const std::vector<std::string>& args, const Expected& expected);
  // A command's print routine goes once every print is answered, or a
  // whole 60 s without a print or an answer after that: at most 2 min
  // after the last one (a tick of slack).
  void checkPrintRoutines();

  SimContext& ctx_;
  UnitPeers& peers_;
  PrintRoutineCount printRoutines_;
  // Per print routine the daemon printed through, by (shell mailbox,
  // routine): prints not yet answered and the last print or answer.
  struct Printing {
    int unanswered = 0;
    SimTime lastActivity = 0;
  };
  std::map<std::pair<itc_mbox_id_t, uint16_t>, Printing> printing_;
  struct InsideKill {
    bool armed = false;
    SimTime after = 0;
    SimTime back = 0;
  };
  std::vector<InsideKill> insideKills_;
  // Per shell: the routine the running command's prints come from (0: none yet).
  std::vector<uint16_t> printRoutineOf_ = std::vector<uint16_t>(peers_.shells.size(), 0);
  // Per shell: the running command's end (or reject) has been sent.
  std::vector<bool> endSent_ = std::vector<bool>(peers_.shells.size(), false);
  // Per shell: a stranger answers the running command's first print too.
  std::vector<bool> strangerAnswers_ = std::vector<bool>(peers_.shells.size(), false);
  // Where the operator's link is, as the answers said; unknown while two
  // commands on it cross, and after one whose answer never came.
  enum class LinkState { kAbsent, kThere, kUnknown };
  LinkState operatorLink_ = LinkState::kAbsent;
  struct LinkCommand {
    SimTime started = 0;
    bool crossed = false;
  };
  std::map<uint64_t, LinkCommand> linkCommands_;  // in flight, by serial
  uint64_t nextLinkCommand_ = 0;
};

}  // namespace dsim
}  // namespace zun

#endif  // ZUN_DSIM_SIM_SHELL_MODEL_H
