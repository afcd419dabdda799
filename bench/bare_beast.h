// The bare baseline of the HTTP benchmarks: a plain Boost.Beast server, the
// usual way to write one, whose I/O threads read each request with Beast's
// parser and answer it themselves with a fixed block of bytes (status line,
// header and body, as captured from the server it stands beside), so that
// both sides send the same bytes. No router, no middleware, no hand-over.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lw::bench {

class BareBeast {
 public:
  // Listens on 127.0.0.1:port (0 picks one) and answers every request with
  // `answer`, on `threads` I/O threads.
  BareBeast(unsigned short port, int threads, std::string answer)
      : answer_(std::make_shared<const std::string>(std::move(answer))),
        ioc_(threads),
        acceptor_(ioc_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)) {
    Accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareBeast() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  BareBeast(const BareBeast&) = delete;
  BareBeast& operator=(const BareBeast&) = delete;

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  using tcp = boost::asio::ip::tcp;

  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(tcp::socket s, std::shared_ptr<const std::string> answer)
        : stream_(std::move(s)), answer_(std::move(answer)) {}
    void Read() {
      req_ = {};
      boost::beast::http::async_read(stream_, buf_, req_,
                                     [self = shared_from_this()](boost::beast::error_code ec, size_t) {
                                       if (ec) return;
                                       self->Answer();
                                     });
    }

   private:
    void Answer() {
      boost::asio::async_write(stream_, boost::asio::buffer(*answer_),
                               [self = shared_from_this()](boost::beast::error_code ec, size_t) {
                                 if (!ec) self->Read();
                               });
    }
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buf_;
    boost::beast::http::request<boost::beast::http::string_body> req_;
    std::shared_ptr<const std::string> answer_;
  };

  void Accept() {
    acceptor_.async_accept(boost::asio::make_strand(ioc_), [this](boost::beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(s), answer_)->Read();
      }
      if (acceptor_.is_open()) Accept();
    });
  }

  std::shared_ptr<const std::string> answer_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace lw::bench
