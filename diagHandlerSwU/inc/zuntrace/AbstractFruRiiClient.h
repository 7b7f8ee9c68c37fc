// What the FRU finder needs of a FruRii client.
#ifndef ZUNTRACE_ABSTRACT_FRURII_CLIENT_H
#define ZUNTRACE_ABSTRACT_FRURII_CLIENT_H

#include <functional>
#include <string>

namespace zun {

class AbstractFruRiiClient {
 public:
  // Called with the ldn of the FRU part.
  using Callback = std::function<void(const std::string& ldn)>;

  virtual ~AbstractFruRiiClient() = default;
  virtual void subscribe(const std::string& partType, Callback created, Callback deleted) = 0;
};

}  // namespace zun

#endif  // ZUNTRACE_ABSTRACT_FRURII_CLIENT_H
