// A network namespace of its own for a test: held by a child process, so it
// goes when the test does (nothing is left behind in /var/run/netns).
// Programs enter it through SpawnOptions::netns or startProgram's netns.
// Making one takes root (CAP_SYS_ADMIN); tests check available() first.
#ifndef ZUN_TESTING_NET_NAMESPACE_H
#define ZUN_TESTING_NET_NAMESPACE_H

#include <string>
#include <vector>

#include "zun/testing/child_process.h"

namespace zun::testing {

class NetNamespace {
 public:
  // Whether this process can make network namespaces; why not, if not.
  static bool available(std::string *why);

  // Makes the namespace with its loopback up; throws std::runtime_error
  // when it cannot.
  NetNamespace();

  // The path that programs enter.
  std::string path() const;
  pid_t pid() const { return holder_.pid(); }
  // Runs argv (searched in PATH) inside, to its end; true on exit status 0.
  bool run(const std::vector<std::string> &argv) const;

  // A veth pair between two namespaces, with an address (CIDR) and its
  // interface up at each end; the interfaces are nameA and nameB.
  static void veth(const NetNamespace &a, const std::string &nameA, const std::string &addressA,
                   const NetNamespace &b, const std::string &nameB, const std::string &addressB);

 private:
  ChildProcess holder_;
};

}  // namespace zun::testing

#endif
