#pragma once
// A small HTTP server on 127.0.0.1 that answers whatever a test tells it to, byte for byte, for
// the client's tests against a hostile or broken server. One thread serves connections one after
// another: it reads a request's head (and a Content-Length body), then writes the answer the
// test's function gives, and closes the connection, or holds it open and silent when told to.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace pelk::test {

struct HostileAnswer {
  std::string bytes;        // written as they are: status line, headers and body
  bool hold_open = false;   // after writing, keep the connection open and silent (until destroyed)
  bool read_body = true;    // read a request body of Content-Length bytes before answering
};

class HostileServer {
 public:
  // `answer` is called on the server's thread with each request's head.
  explicit HostileServer(std::function<HostileAnswer(const std::string& request_head)> answer);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve();
  void serve_one(int connection);

  std::function<HostileAnswer(const std::string&)> answer_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte on it ends the thread
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::vector<int> held_;  // connections kept open
  std::thread thread_;
};

// True for a request of a package's stored versions (the list or a manifest), which a pull asks
// besides the archive to check what it unpacked.
bool asks_for_versions(const std::string& request_head);

// 404 with a JSON refusal: the answer of a server that keeps no versions.
HostileAnswer no_versions_answer();

// "HTTP/1.1 STATUS\r\n" + headers + Content-Length + body: an ordinary answer to build on.
std::string http_answer(const std::string& status, const std::string& headers, const std::string& body);

}  // namespace pelk::test
