#include "support/companion_scripts.h"

namespace qf::testing {

Script echo() {
  return [](const std::string& line, std::size_t) { return Response().write(line + "\n"); };
}

Script replyWith(std::string line) {
  return [line = std::move(line)](const std::string&, std::size_t) { return Response().write(line + "\n"); };
}

Script replyThenClose(std::string line) {
  return [line = std::move(line)](const std::string&, std::size_t) { return Response().write(line + "\n").close(); };
}

Script replyThenReset(std::string line) {
  return [line = std::move(line)](const std::string&, std::size_t) { return Response().write(line + "\n").reset(); };
}

Script closeWithoutReply() {
  return [](const std::string&, std::size_t) { return Response().close(); };
}

Script resetWithoutReply() {
  return [](const std::string&, std::size_t) { return Response().reset(); };
}

Script neverReply() {
  return [](const std::string&, std::size_t) { return Response(); };
}

Script twoLinesPerRequest() {
  return [](const std::string&, std::size_t index) {
    const std::string n = std::to_string(index);
    return Response().write("{\"n\":" + n + ",\"part\":1}\n{\"n\":" + n + ",\"part\":2}\n");
  };
}

Script splitReply(std::string line, std::vector<std::size_t> sizes, std::chrono::milliseconds gap) {
  return [bytes = line + "\n", sizes = std::move(sizes), gap](const std::string&, std::size_t) {
    Response r;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
      const std::size_t n = i < sizes.size() ? sizes[i] : bytes.size() - at;
      if (i > 0) r.pause(gap);
      r.write(bytes.substr(at, n));
      at += n;
    }
    return r;
  };
}

Script invalidUtf8Reply() {
  return [](const std::string&, std::size_t) { return Response().write("{\"ok\":true}\n\xff\xfe\n"); };
}

}  // namespace qf::testing
