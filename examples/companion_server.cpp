// An example companion server: a line server on 127.0.0.1 that answers each
// request line (one JSON object) with the same object plus "ok": true and
// "served": how many requests this connection has carried.
//
//   qf-example-companion [PORT]     PORT 0 picks a free port; default 8078.
//
// Prints "PORT n" on stdout once listening, then nothing more.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/json.hpp>

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket socket) : socket_(std::move(socket)) {}
  void start() { readLine(); }

 private:
  void readLine() {
    asio::async_read_until(socket_, asio::dynamic_buffer(input_), '\n',
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                             if (ec) return;  // the client went away
                             std::string line = self->input_.substr(0, n - 1);
                             self->input_.erase(0, n);
                             self->answer(line);
                           });
  }

  void answer(const std::string& line) {
    boost::system::error_code ec;
    json::value request = json::parse(line, ec);
    json::object reply;
    if (!ec && request.is_object()) {
      reply = request.as_object();
      reply["ok"] = true;
      reply["served"] = ++served_;
    } else {
      reply["ok"] = false;
      reply["reason"] = "not-an-object";
    }
    output_ = json::serialize(reply) + "\n";
    asio::async_write(socket_, asio::buffer(output_),
                      [self = shared_from_this()](boost::system::error_code wec, std::size_t) {
                        if (!wec) self->readLine();
                      });
  }

  tcp::socket socket_;
  std::string input_;
  std::string output_;
  std::int64_t served_ = 0;
};

void acceptLoop(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket))->start();
    acceptLoop(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long port = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8078;
  if (port > 65535) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  std::printf("PORT %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  acceptLoop(acceptor);
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  io.run();
  return 0;
}
