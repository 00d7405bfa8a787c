#include "host/install/server_probe.h"

#include <pwd.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/dispatch_semaphore.h"
#include "platform/mutex.h"
#include "platform/nw_connection.h"
#include "platform/nw_parameters.h"
#include "platform/peer_owner.h"
#include "platform/thread_annotations.h"

namespace qf {

namespace {

// Shared with the connection's state handler and its peer check, which may
// outlive the probe.
struct ProbeState {
  DispatchSemaphore settled;
  Mutex lock;
  bool ready GUARDED_BY(lock) = false;
  std::optional<NWError> error GUARDED_BY(lock);  // the first error reported
  bool refusedPeer GUARDED_BY(lock) = false;      // a listener the rule does not admit
  std::optional<UserId> refusedOwner GUARDED_BY(lock);
};

}  // namespace

std::string describeUser(UserId user, std::string* name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const std::string number = "uid " + std::to_string(user);
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      entry.pw_name == nullptr) {
    return number;
  }
  if (name != nullptr) *name = entry.pw_name;
  return std::string(entry.pw_name) + " (" + number + ")";
}

ServerProbe probeServer(const RelayConfig& server, double waitSeconds) {
  auto state = std::make_shared<ProbeState>();
  NWParameters parameters{server.trustedServerUsers};
  // The connection's own rule, with what it found of a peer it refused kept.
  parameters.peerCheck = [state](const boost::asio::ip::tcp::endpoint& local,
                                 const boost::asio::ip::tcp::endpoint& remote, const std::vector<UserId>& trusted) {
    const PeerFinding peer = findPeer(local, remote);
    const bool admitted = admits(peer, trusted);
    if (!admitted) {
      MutexLock hold(state->lock);
      state->refusedPeer = true;
      state->refusedOwner = peer.owner;
    }
    return admitted;
  };
  auto c = NWConnection::make(server.host, server.port, std::move(parameters));
  c->setStateUpdateHandler([state](NWConnection::State s, std::optional<NWError> error) {
    {
      MutexLock hold(state->lock);
      if (error && !state->error) state->error = error;
      if (s == NWConnection::State::ready) state->ready = true;
    }
    if (s != NWConnection::State::setup && s != NWConnection::State::preparing) state->settled.signal();
  });
  c->start(DispatchQueue::global());
  const bool settled = state->settled.wait(dispatchTimeAfter(waitSeconds));
  c->cancel();

  ServerProbe probe;
  MutexLock hold(state->lock);
  probe.answered = state->ready;
  if (!probe.answered) {
    // A listener the connection does not trust leaves it waiting, as a
    // refusal does; only the peer check tells them apart.
    probe.untrusted = state->refusedPeer;
    probe.listenerOwner = state->refusedOwner;
    probe.detail = !settled          ? "no answer within the connect wait"
                   : probe.untrusted ? "what listens there belongs to a user this host does not trust"
                   : state->error    ? state->error->code.message()
                                     : "the connection ended before it was ready";
  }
  return probe;
}

}  // namespace qf
