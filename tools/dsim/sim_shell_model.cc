#include "sim_shell_model.h"

namespace zun {
namespace dsim {

namespace {
constexpr SimTime kCommandBound = 5 * kMinute;
}  // namespace

void ShellModel::run(size_t shell, const std::vector<std::string>& args, Shell::Done done) {
  Shell& s = *peers_.shells[shell];
  if (s.busy() || !s.up()) return;
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  ctx_.note("shell" + std::to_string(shell) + ": " + line);
  ++ctx_.report.commands;
  s.run(args, std::move(done));
  if (insideKills_[shell].armed) killInsideCommand(shell);
}

void ShellModel::killInsideNextCommand(size_t shell, SimTime after, SimTime back) {
  insideKills_[shell] = InsideKill{true, after, back};
}

// A command's exchange lasts a few messages' latency, some hundred
// microseconds: a shell killed at a random moment is almost never inside one.
void ShellModel::killInsideCommand(size_t shell) {
  InsideKill& k = insideKills_[shell];
  k.armed = false;
  if (!ctx_.faultsOn) return;
  const SimTime back = k.back;
  ctx_.world.after(k.after, [this, shell, back] {
    if (!peers_.shells[shell]->busy()) return;
    ctx_.note("kill shell" + std::to_string(shell) + " mid-command");
    peers_.shells[shell]->kill();
    ctx_.world.after(back, [this, shell] { peers_.shells[shell]->restart(); });
  });
}

void ShellModel::tick() {
  for (size_t i = 0; i < peers_.shells.size(); ++i) {
    Shell& s = *peers_.shells[i];
    if (s.busy() && ctx_.world.now() - s.current().started > kCommandBound)
      ctx_.fail("the daemon answers every command: shell" + std::to_string(i) + " waits since " +
                timeText(s.current().started));
  }
  // A quiet point's drain runs no random command on any shell.
  if (ctx_.draining) return;
  const size_t i = ctx_.world.random().below(peers_.shells.size());
  std::vector<std::string> args{"bbts"};
  const uint64_t pick = ctx_.world.random().below(4);
  // Add and delete a unit that does not answer: deleting a real unit's
  // address would take its controllers away on purpose.
  if (pick == 0) args.insert(args.end(), {"tsi", "status"});
  if (pick == 1) args.insert(args.end(), {"fru", "status"});
  if (pick == 2) args.insert(args.end(), {"fru", "add", "unitZ"});
  if (pick == 3) args.insert(args.end(), {"fru", "del", "unitZ"});
  run(i, args, [this](const Shell::Result& r) {
    if (r.rejected) ctx_.fail("the daemon runs every command: \"" + r.args[1] + "\" was rejected");
  });
}

}  // namespace dsim
}  // namespace zun
