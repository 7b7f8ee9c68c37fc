// Links to remote units, named by the unit's address prefix.
#ifndef ZUNTRACE_LINK_HANDLER_H
#define ZUNTRACE_LINK_HANDLER_H

#include <string>
#include <vector>

namespace zun {

class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  // False when an active link to address exists already.
  virtual bool addLink(const std::string& address) = 0;
  // False for an unknown address.
  virtual bool removeLink(const std::string& address) = 0;
  // Keeps the link known but drops its connection; false for an unknown address.
  virtual bool deactivateLink(const std::string& address) = 0;
  // Addresses in address order.
  virtual std::vector<std::string> activeLinks() const = 0;
  virtual std::vector<std::string> inactiveLinks() const = 0;
};

}  // namespace zun

#endif  // ZUNTRACE_LINK_HANDLER_H
