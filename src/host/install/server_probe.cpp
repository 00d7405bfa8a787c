#include "host/install/server_probe.h"

#include <memory>
#include <optional>

#include "platform/dispatch_queue.h"
#include "platform/dispatch_semaphore.h"
#include "platform/mutex.h"
#include "platform/nw_connection.h"
#include "platform/nw_parameters.h"
#include "platform/thread_annotations.h"

namespace qf {

namespace {

// Shared with the connection's state handler, which may outlive the probe.
struct ProbeState {
  DispatchSemaphore settled;
  Mutex lock;
  bool ready GUARDED_BY(lock) = false;
  std::optional<NWError> error GUARDED_BY(lock);  // the first error reported
};

}  // namespace

std::string describeUser(const UserIdentity& user) {
  const std::string number = user.shown();
  const std::optional<std::string> name = userNameOf(user);
  return name ? *name + " (" + number + ")" : number;
}

ServerProbe probeServer(const RelayConfig& server, double waitSeconds) {
  auto state = std::make_shared<ProbeState>();
  auto c = NWConnection::make(server.host, server.port, NWParameters{server.trustedServerUsers});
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
  if (probe.answered) return probe;
  if (!settled) {
    probe.cause = ConnectCause::timedOut;
    probe.detail = "no answer within the connect wait";
    return probe;
  }
  if (!state->error) {
    probe.detail = "the connection ended before it was ready";
    return probe;
  }
  // A listener the connection does not trust leaves it waiting, as a
  // refusal does; only the error's cause tells them apart.
  probe.cause = state->error->cause;
  probe.listenerOwner = state->error->listenerOwner;
  probe.detail = probe.cause == ConnectCause::untrustedListener || probe.cause == ConnectCause::unknownListener
                     ? "what listens there belongs to a user this host does not trust"
                     : state->error->code.message();
  return probe;
}

}  // namespace qf
