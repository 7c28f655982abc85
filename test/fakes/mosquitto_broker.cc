/*
 * Runs a real mosquitto broker as a child process for tests. The constructor makes a private
 * temporary directory; Start makes certificates with openssl when TLS is asked for, picks free
 * loopback ports, writes mosquitto.conf, launches the broker and polls until every listener
 * accepts a TCP connection. Spawn starts every child process, sends its output to a log file and
 * ties its life to the starting thread; Run waits for short-lived tools such as openssl and
 * mosquitto_pub. Ports are kept across Stop and Start, so a restart listens on the same addresses.
 */
#include "fakes/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fakes {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// Starts `argv` with its output appended to `log_path`. The child is killed
// when the starting thread ends. Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  // execv wants non-const char pointers; they point into the caller's strings, and the vector is
  // built before fork because the child may only make async-signal-safe calls.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Captured before fork so the child can tell whether its parent died before prctl took effect.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent is already gone, the death signal would never come, so the child gives up with
  // 127.
  if (getppid() != parent) _exit(127);
  // O_APPEND lets several runs share one log, such as the openssl steps sharing openssl.log.
  // O_CLOEXEC closes the original descriptor at exec while the dup2 copies stay open. If open
  // fails, the child keeps the caller's stdout and stderr.
  const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  // Stdin comes from /dev/null so a tool can never wait on the test's terminal.
  const int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, STDIN_FILENO);
  execv(args[0], args.data());
  // Reached only when execv fails; Run then sees exit status 127 and reports a failure.
  _exit(127);
}

// Runs `argv` to its end; an error names the command and its exit status.
agentkit::Error Run(const std::vector<std::string>& argv, const std::string& log_path,
                    milliseconds timeout = milliseconds(20000)) {
  const pid_t pid = Spawn(argv, log_path);
  // Spawn returns -1 only when fork fails, so errno is fork's.
  if (pid < 0) return agentkit::Errorf("cannot start {}: {}", argv[0], std::strerror(errno));
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Polling with WNOHANG every 5 ms lets the deadline be enforced; EINTR just retries.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return agentkit::Errorf("waitpid: {}", std::strerror(errno));
    if (Clock::now() >= deadline) {
      // Killed and then reaped, so no zombie is left behind.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return agentkit::Errorf("{} did not finish in time", argv[0]);
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // status is the raw waitpid value, so an exit code of 1 shows as 256. cmd ends with a space,
  // which is why the format string has none before "failed".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    return agentkit::Errorf("{}failed with status {} (see {})", cmd, status, log_path);
  }
  return {};
}

// A port that was free a moment ago.
uint16_t FreeLoopbackPort() {
  // Binding port 0 lets the kernel choose. The socket is closed before returning, so another
  // process may take the port before mosquitto binds it; Start retries for that case. 0 means
  // failure.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// A successful connect on loopback means a listener is up; the connection is closed at once.
bool Accepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

agentkit::Error WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  // Checked after close, so a failed final flush is reported too.
  if (!out) return agentkit::Errorf("cannot write {}", path);
  return {};
}

constexpr const char* kOpenSSLConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = placeholder
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

}  // namespace

MosquittoBroker::MosquittoBroker(MosquittoOptions options) : options_(std::move(options)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessil-mosquitto-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure dir_ stays empty and Start refuses to run.
  if (mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

MosquittoBroker::~MosquittoBroker() {
  // The process is ended before its directory, which holds its log and configuration, is removed.
  Kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Port fields are 0 until the first Start picks them.
std::string MosquittoBroker::Address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string MosquittoBroker::URL() const { return "tcp://" + Address(); }
std::string MosquittoBroker::TLSURL() const {
  return "ssl://127.0.0.1:" + std::to_string(tls_port_);
}
std::string MosquittoBroker::MutualTLSURL() const {
  return "ssl://127.0.0.1:" + std::to_string(mtls_port_);
}
std::string MosquittoBroker::CAFile() const { return dir_ + "/ca.crt"; }
std::string MosquittoBroker::ClientCertFile() const { return dir_ + "/client.crt"; }
std::string MosquittoBroker::ClientKeyFile() const { return dir_ + "/client.key"; }
std::string MosquittoBroker::OtherCAFile() const { return dir_ + "/other-ca.crt"; }
std::string MosquittoBroker::OtherClientCertFile() const { return dir_ + "/other-client.crt"; }
std::string MosquittoBroker::OtherClientKeyFile() const { return dir_ + "/other-client.key"; }
std::string MosquittoBroker::Log() const { return ReadFile(dir_ + "/mosquitto.log"); }

// Both CAs are made before the leaf certificates they sign, and all openssl output goes to
// openssl.log. -nodes leaves the P-256 keys unencrypted, so mosquitto can read them without a
// passphrase.
agentkit::Error MosquittoBroker::MakeCertificates() {
  const std::string cnf = dir_ + "/openssl.cnf";
  const std::string log = dir_ + "/openssl.log";
  if (auto err = WriteFile(cnf, kOpenSSLConfig)) return err;
  auto key_args = [](const std::string& key) {
    return std::vector<std::string>{
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key};
  };
  auto make_ca = [&](const std::string& name, const std::string& cn) -> agentkit::Error {
    std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-config", cnf, "-x509"};
    for (auto& a : key_args(dir_ + "/" + name + ".key")) argv.push_back(a);
    for (const char* a : {"-days", "2", "-extensions", "ca", "-subj"}) argv.push_back(a);
    argv.push_back("/CN=" + cn);
    argv.push_back("-out");
    argv.push_back(dir_ + "/" + name + ".crt");
    return Run(argv, log);
  };
  // A leaf is made in two steps: a request with a new key, then signing by the named CA with a
  // fixed serial and the ext extension section.
  auto make_leaf = [&](const std::string& name, const std::string& ca, const std::string& cn,
                       const std::string& ext, int serial) -> agentkit::Error {
    std::vector<std::string> req = {"/usr/bin/openssl", "req", "-config", cnf, "-new"};
    for (auto& a : key_args(dir_ + "/" + name + ".key")) req.push_back(a);
    req.push_back("-subj");
    req.push_back("/CN=" + cn);
    req.push_back("-out");
    req.push_back(dir_ + "/" + name + ".csr");
    if (auto err = Run(req, log)) return err;
    return Run({"/usr/bin/openssl", "x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA",
                dir_ + "/" + ca + ".crt", "-CAkey", dir_ + "/" + ca + ".key", "-set_serial",
                std::to_string(serial), "-days", "2", "-extfile", cnf, "-extensions", ext, "-out",
                dir_ + "/" + name + ".crt"},
               log);
  };
  if (auto err = make_ca("ca", "Tessil Test CA")) return err;
  if (auto err = make_ca("other-ca", "Tessil Other CA")) return err;
  if (auto err = make_leaf("server", "ca", "localhost", "server", 1001)) return err;
  if (auto err = make_leaf("client", "ca", "tessil-agent", "client", 1002)) return err;
  if (auto err = make_leaf("other-client", "other-ca", "stranger", "client", 2001)) return err;
  // Set only after all five certificates exist, so a failed attempt is redone in full on the next
  // Start.
  certificates_made_ = true;
  return {};
}

agentkit::Error MosquittoBroker::WriteConfig() {
  std::ostringstream c;
  // log_dest stderr puts the broker's log into mosquitto.log through Spawn's redirect;
  // per_listener_settings false makes allow_anonymous apply to every listener.
  c << "per_listener_settings false\n"
    << "allow_anonymous true\n"
    << "persistence false\n"
    << "log_dest stderr\n"
    << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
    << "connection_messages true\n";
  // Run as root, mosquitto would switch to its own user, which cannot read
  // the private temporary directory.
  if (geteuid() == 0) {
    // Naming root as the user keeps the broker running as root.
    if (const passwd* pw = getpwuid(0)) c << "user " << pw->pw_name << "\n";
  }
  c << "listener " << port_ << " 127.0.0.1\n";
  if (options_.tls) {
    // Both TLS listeners serve the same server certificate; only the mutual one demands a client
    // certificate, checked against CAFile().
    for (uint16_t port : {tls_port_, mtls_port_}) {
      c << "listener " << port << " 127.0.0.1\n"
        << "cafile " << CAFile() << "\n"
        << "certfile " << dir_ << "/server.crt\n"
        << "keyfile " << dir_ << "/server.key\n"
        << "require_certificate " << (port == mtls_port_ ? "true" : "false") << "\n";
    }
  }
  // Appended last, so these lines come after the settings above.
  c << options_.extra_config << "\n";
  return WriteFile(dir_ + "/mosquitto.conf", c.str());
}

agentkit::Error MosquittoBroker::Launch() {
  pid_ = Spawn({kMosquitto, "-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
  // Spawn fails only when fork fails, so errno still names the cause.
  if (pid_ < 0) return agentkit::Errorf("cannot start {}: {}", kMosquitto, std::strerror(errno));
  if (WaitUntilListening(milliseconds(10000))) return {};
  Kill();
  // On timeout or early exit the broker's log is returned in the error; Kill does nothing if the
  // process was already reaped.
  return agentkit::Errorf("mosquitto did not start listening:\n{}", Log());
}

bool MosquittoBroker::WaitUntilListening(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    // Reaping here keeps an exited broker from staying a zombie; pid_ = -1 makes the following
    // Kill do nothing.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // exited (a port taken meanwhile, a bad configuration)
      return false;
    }
    bool all = Accepts(port_);
    // The plain listener must accept first; with TLS, both TLS listeners must accept as well.
    if (all && options_.tls) all = Accepts(tls_port_) && Accepts(mtls_port_);
    if (all) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

agentkit::Error MosquittoBroker::Start() {
  if (Running()) return {};
  if (dir_.empty()) return agentkit::Errorf("no temporary directory for the broker");
  if (options_.tls && !certificates_made_) {
    if (auto err = MakeCertificates()) return err;
  }
  // Ports chosen by an earlier Start are reused without retrying, so clients can reconnect to the
  // same address after Stop.
  if (port_ != 0) {
    if (auto err = WriteConfig()) return err;
    return Launch();
  }
  // A port found free may be taken before the broker binds it: try again
  // with new ones.
  agentkit::Error err;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    tls_port_ = options_.tls ? FreeLoopbackPort() : 0;
    mtls_port_ = options_.tls ? FreeLoopbackPort() : 0;
    // Each call closes its socket before the next, so the kernel may hand out the same port twice;
    // duplicates are refused.
    if (port_ == 0 || (options_.tls && (tls_port_ == 0 || mtls_port_ == 0 || tls_port_ == port_ ||
                                        mtls_port_ == port_ || tls_port_ == mtls_port_))) {
      continue;
    }
    // A configuration write error is not retried.
    if ((err = WriteConfig())) return err;
    if (!(err = Launch())) return {};
  }
  // Reset so the next Start picks fresh ports. The last launch error is returned, or a generic one
  // if every attempt was skipped.
  port_ = tls_port_ = mtls_port_ = 0;
  return err ? err : agentkit::Errorf("no free loopback port for the broker");
}

void MosquittoBroker::EndProcess(int signal, milliseconds grace) {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // a paused broker cannot act on SIGTERM
  kill(pid_, signal);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no child left to wait for, so the loop stops.
    if (r == pid_ || (r < 0 && errno == ECHILD)) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Reset in every case, so Running() turns false.
  pid_ = -1;
}

void MosquittoBroker::Stop() { EndProcess(SIGTERM, milliseconds(5000)); }

// Same path as Stop; the grace period only bounds the wait for reaping.
void MosquittoBroker::Kill() { EndProcess(SIGKILL, milliseconds(5000)); }

void MosquittoBroker::Pause() {
  // pid_ is left alone, so Running() stays true while paused.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

agentkit::Error MosquittoBroker::Publish(const std::string& topic, const std::string& payload,
                                         int qos) {
  std::vector<std::string> argv = {
      "/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q",
      std::to_string(qos),      "-t", topic};
  // -n sends a zero-length message. Other payloads go through a file with -f, so any bytes, NUL
  // included, reach the broker unchanged; publish_seq_ gives each publish its own file, and the
  // files stay until the directory is removed.
  if (payload.empty()) {
    argv.push_back("-n");
  } else {
    const std::string file = dir_ + "/payload-" + std::to_string(++publish_seq_);
    if (auto err = WriteFile(file, payload)) return err;
    argv.push_back("-f");
    argv.push_back(file);
  }
  return Run(argv, dir_ + "/mosquitto_pub.log");
}

}  // namespace fakes
