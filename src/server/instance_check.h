// The check that refuses to start beside a running instance: an IPv4 probe
// bind of the listening address, weighed against the recorded start and stop
// times in the run state. Main thread, at start-up.
#pragma once

#include "core/clock.h"
#include "core/json_text.h"

#include <string>

namespace hs {

enum class Verdict {
  pass,             // the bind succeeded
  pass_recent_stop, // address in use within 90 s of a clean stop
  pass_bad_time,    // a recorded time does not parse
  refuse_running,   // the recorded times say the last run never stopped
  refuse_network,   // any other bind failure
};

// The rules on their own: `bind_error` is the probe's errno (0 = bound),
// `state` the run-state record holding `ran_ts` and `finished_ts`.
Verdict instance_verdict(int bind_error, const json& state, LocalTime now);

// Probes the address and port, logs the refusal lines and returns whether
// the server may start. A refusal on "address in use" is lifted when nothing
// accepts connections there: after a crash the dead run's connections can
// hold the port in TIME_WAIT although nothing listens.
bool is_network_ok(const std::string& address, int port);

// Why the server could not listen at the address and port now, as the
// start's probe finds it ("" when it could): for the configuration check,
// which logs nothing. An address in use where nothing accepts connections
// counts as free, as at the start.
std::string listen_problem(const std::string& address, int port);

}  // namespace hs
