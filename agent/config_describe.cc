// The checked configuration as the runtime's options, and as `check` shows it.
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "config.h"

namespace orvane::agent {

using Ms = std::chrono::milliseconds;

// Picks the largest unit that divides the value evenly, so nothing is rounded: 7,200,000 ms gives
// "2h", 90,000 ms gives "90s" and 1500 ms gives "1500ms". ParseDuration reads these forms back.
std::string FormatDuration(Ms d) {
  const int64_t ms = d.count();
  for (auto [unit, size] : {std::pair{"d", 86'400'000}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1000}}) {
    // Every unit divides 0, so zero is kept out and ends up as "0ms" instead of "0d".
    if (ms != 0 && ms % size == 0) return std::to_string(ms / size) + unit;
  }
  return std::to_string(ms) + "ms";
}
// Expects a config that LoadConfig accepted, since nothing is checked again here. A setting left
// out adds no option, which is what keeps the runtime's default; only the address and the token
// are passed every time.
std::vector<Option> ExecutorOptions(const AgentConfig& c) {
  std::vector<Option> opts = {ServerAddr(c.admin_address), AccessToken(c.token)};
  // The value is copied into the lambda, so the option stays usable after `c` is gone.
  if (c.admin_timeout) opts.push_back([t = *c.admin_timeout](Options& o) { o.Timeout = t; });
  if (!c.admin_ca.empty()) opts.push_back(AdminCA(c.admin_ca));
  // Looking at the certificate alone is enough: LoadConfig refuses a certificate without its key.
  // The same holds for tls_cert below.
  if (!c.admin_client_cert.empty()) {
    opts.push_back(AdminClientCertificate(c.admin_client_cert, c.admin_client_key));
  }
  // Tests whether the optional is set, not whether the text is empty: an empty listen_ip means
  // every interface and has to be passed on.
  if (c.listen_ip) opts.push_back(ExecutorIp(*c.listen_ip));
  if (c.listen_port) opts.push_back(ExecutorPort(*c.listen_port));
  if (c.registry_key) opts.push_back(RegistryKey(*c.registry_key));
  if (c.log_dir) opts.push_back(LogDir(*c.log_dir));
  if (c.log_retention_days) opts.push_back(LogRetentionDays(*c.log_retention_days));
  if (c.drain_timeout) opts.push_back(DrainTimeout(*c.drain_timeout));
  if (c.stop_flush) opts.push_back(StopFlush(*c.stop_flush));
  if (c.report_retry_for) {
    // The cast cuts toward zero to whole seconds: 90,000 ms becomes 90 s, and 1500 ms becomes 1 s.
    opts.push_back(ReportRetryFor(std::chrono::duration_cast<std::chrono::seconds>(*c.report_retry_for)));
  }
  if (c.report_queue_max || c.report_queue_bytes) {
    // One option sets both: the one left out keeps the runtime's default.
    opts.push_back([max = c.report_queue_max, bytes = c.report_queue_bytes](Options& o) {
      if (max) o.ReportQueueMax = *max;
      if (bytes) o.ReportQueueBytes = *bytes;
    });
  }
  if (c.report_batch) opts.push_back(ReportBatch(*c.report_batch));
  if (c.metrics) opts.push_back(MetricsAddr(*c.metrics));
  if (!c.tls_cert.empty()) opts.push_back(TlsCertificate(c.tls_cert, c.tls_key));
  if (!c.tls_client_ca.empty()) opts.push_back(TlsClientCA(c.tls_client_ca));
  if (c.max_connections) opts.push_back(MaxConnections(*c.max_connections));
  return opts;
}

// The port and the registry key are printed even when they are defaults. For the token only its
// file's path is written, and for the environment only the names; keep it so when adding settings.
std::string Describe(const AgentConfig& c) {
  std::ostringstream out;
  out << "admin " << c.admin_address;
  if (!c.token_file.empty()) out << ", token from " << c.token_file;
  if (!c.admin_ca.empty()) out << ", CA " << c.admin_ca;
  if (!c.admin_client_cert.empty()) out << ", client certificate " << c.admin_client_cert;
  if (c.admin_timeout) out << ", exchanges bounded by " << FormatDuration(*c.admin_timeout);
  out << "\nexecutor ";
  if (c.listen_ip) {
    // Matches the three outcomes of ReadListen: unset, empty, or a given host.
    out << (c.listen_ip->empty() ? "every interface" : *c.listen_ip);
  } else {
    out << "this host's first address";
  }
  out << ", port " << c.listen_port.value_or(DefaultExecutorPort) << ", registry key "
      << c.registry_key.value_or(DefaultRegistryKey);
  if (!c.tls_cert.empty()) out << ", HTTPS with " << c.tls_cert;
  if (!c.tls_client_ca.empty()) out << ", client certificates from " << c.tls_client_ca;
  out << "\n";
  if (c.log_dir) {
    out << "run logs in " << *c.log_dir;
    if (c.log_retention_days) out << ", kept " << *c.log_retention_days << " days";
    out << "\n";
  }
  if (c.drain_timeout) out << "drain_timeout " << FormatDuration(*c.drain_timeout) << "\n";
  if (c.stop_flush) out << "stop_flush " << FormatDuration(*c.stop_flush) << "\n";
  if (c.report_retry_for) out << "report_retry_for " << FormatDuration(*c.report_retry_for) << "\n";
  if (c.report_queue_max) out << "report_queue_max " << *c.report_queue_max << "\n";
  if (c.report_queue_bytes) out << "report_queue_bytes " << *c.report_queue_bytes << "\n";
  if (c.report_batch) out << "report_batch " << *c.report_batch << "\n";
  if (c.metrics) out << "metrics " << *c.metrics << "\n";
  if (c.max_connections) out << "max_connections " << *c.max_connections << "\n";
  for (const HandlerConfig& h : c.handlers) {
    out << "handler " << h.name << ":";
    // Arguments are joined by plain spaces without quoting, so the line is for reading and not for
    // pasting into a shell.
    for (const std::string& a : h.command) out << " " << a;
    // Indexed by the enum's value, so the order must follow ParamsVia: kEnv is 0, kArg 1, kStdin
    // 2. A new enumerator needs its text here.
    static const char* const via[] = {"env", "arg", "stdin"};
    out << " (params " << via[static_cast<int>(h.params)];
    // The marker only has an effect with params = "arg", so it is not mentioned for the other two.
    if (h.params == ParamsVia::kArg && !h.args_end_marker) out << " without --";
    if (h.timeout) out << ", timeout " << FormatDuration(*h.timeout);
    if (h.grace) out << ", grace " << FormatDuration(*h.grace);
    if (!h.working_dir.empty()) out << ", in " << h.working_dir;
    for (const auto& [name, value] : h.env) out << ", " << name << "=...";
    out << ")\n";
  }
  return out.str();
}

std::vector<std::string> Warnings(const AgentConfig& c) {
  std::vector<std::string> out;
  struct stat st {};
  // The order matters: st holds the file's mode only once stat has succeeded. A file that cannot
  // be examined gives no warning.
  if (!c.token_file.empty() && ::stat(c.token_file.c_str(), &st) == 0 &&
      (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    // The mask drops the file type and leaves at most four octal digits, which fit the buffer:
    // 0100640 prints as "0640". That mode warns for its group read bit, while 0600 does not.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out.push_back(c.file + ": warning: admin.token_file: token file " + c.token_file +
                  " is readable by group or others (mode " + mode + ")");
  }
  return out;
}

}  // namespace orvane::agent
