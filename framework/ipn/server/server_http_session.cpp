// The HTTPS side of a connection: TLS handshake, pipelined requests and their answers, refusals of
// oversized requests, and the hand-over of WebSocket upgrade requests.
#include <array>
#include <chrono>
#include <optional>
#include <queue>

#include "framework/common/console.hpp"
#include "framework/common/exception.hpp"
#include "framework/ipn/server/ipn_server.hpp"
#include "framework/ipn/server/server_io.hpp"

namespace zelto::ipn {

namespace {

using namespace std::chrono_literals;

HttpRequest to_plain(http::request<http::string_body>&& request) {
    HttpRequest plain;
    plain.method = std::string(request.method_string());
    plain.target = std::string(request.target());
    plain.version = request.version();
    plain.keep_alive = request.keep_alive();
    for (const auto& field : request) plain.fields.insert(std::string(field.name_string()), std::string(field.value()));
    plain.body = std::move(request.body());
    return plain;
}

// A body of bytes that other answers may share (a kept file): written straight from the shared text,
// never copied. An answer owns its share until it has been written.
struct shared_text_body {
    using value_type = std::shared_ptr<const std::string>;

    static std::uint64_t size(const value_type& body) { return body ? body->size() : 0; }

    class writer {
    public:
        using const_buffers_type = net::const_buffer;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (!body_ || body_->empty()) return boost::none;
            return std::make_pair(net::const_buffer(body_->data(), body_->size()), false);
        }

    private:
        const value_type& body_;
    };
};

// The answer as it goes on the wire. Its "Content-Length" is the server's own, so an answer to HEAD
// can name the length of a body it does not carry.
http::message_generator to_beast(HttpResponse&& plain) {
    http::response<shared_text_body> response;
    response.version(plain.version);
    response.result(plain.status);
    for (const auto& [name, value] : plain.fields.all()) response.insert(name, value);
    response.keep_alive(plain.keep_alive);
    if (plain.shared_body) {
        response.body() = std::move(plain.shared_body);
    } else if (!plain.body.empty()) {
        response.body() = std::make_shared<const std::string>(std::move(plain.body));
    }
    return http::message_generator(std::move(response));
}

class ServerHTTPSession : public std::enable_shared_from_this<ServerHTTPSession> {
public:
    ServerHTTPSession(Server& server, beast::tcp_stream&& stream, ssl::context& context, beast::flat_buffer&& buffer,
                      std::string peer, ConnectionSlot&& slot)
        : server_(server),
          peer_(std::move(peer)),
          slot_(std::move(slot)),
          // The detector's bytes are the start of the handshake: the TLS stream reads them first.
          stream_(std::move(stream), context, beast::buffers_to_string(buffer.data())),
          step_timeout_(server.request_timeout),
          deadline_timer_(stream_.get_executor()) {}

    void run() {
        beast::get_lowest_layer(stream_).expires_never();
        set_deadline(step_timeout_);
        stream_.async_handshake(beast::bind_front_handler(&ServerHTTPSession::on_handshake, shared_from_this()));
    }

private:
    void on_handshake(beast::error_code ec) {
        if (ec) {
            // A failed handshake has a report of its own; a peer that went away has none.
            if (!is_expected_end(ec) && may_report(report_kind::FAILED_TLS_HANDSHAKE)) {
                console::exception(zelto::exception(ec.message() + ec.to_string(), ""),
                                   "zelto::ipn::ServerHTTPSession::on_handshake()");
            }
            return;
        }
        do_read();
    }

    void do_read() {
        parser_.emplace();
        parser_->header_limit(Server::HEADER_LIMIT);
        parser_->body_limit(Server::BODY_LIMIT);
        set_deadline(step_timeout_);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&ServerHTTPSession::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec == http::error::end_of_stream) {
            // Answer what was asked before closing: the shutdown waits for the queue to drain.
            peer_done_ = true;
            if (responses_.empty()) do_eof();
            return;
        }
        if (ec == http::error::header_limit || ec == http::error::body_limit) {
            refuse(ec == http::error::header_limit ? 431 : 413, ec);
            return;
        }
        if (ec) {
            // Unparsable: the connection ends without an answer.
            fail(ec, "Reading a request");
            return;
        }

        if (websocket::is_upgrade(parser_->get())) {
            // The stream can change hands only when nothing is written on it any more: an upgrade
            // pipelined behind unanswered requests ends the connection instead.
            if (!responses_.empty()) return;
            start_websocket_session(server_, std::move(stream_), parser_->release(), std::move(peer_),
                                    std::move(slot_));
            return;
        }

        auto plain = to_plain(parser_->release());
        const bool keep_alive = plain.keep_alive;
        auto answer = server_.handle_request(plain, [self = shared_from_this()](HttpResponse later) {
            // From the thread that answers: the session goes on on its own I/O thread.
            net::post(self->stream_.get_executor(),
                      [self, later = std::move(later)]() mutable { self->on_answer(std::move(later)); });
        });
        // A request that closes the connection is the last one read.
        if (!keep_alive) peer_done_ = true;
        if (!answer) {
            // Taken over by a handler that answers later: nothing more is read until it has.
            awaiting_answer_ = true;
            set_deadline(step_timeout_);
            return;
        }
        queue_write(to_beast(std::move(*answer)));
        if (!peer_done_ && responses_.size() < Server::PIPELINE_LIMIT) do_read();
    }

    // The answer of a request that a handler took over, on the session's I/O thread. Its answer goes
    // after those queued before it, and nothing was read after it.
    void on_answer(HttpResponse answer) {
        awaiting_answer_ = false;
        queue_write(to_beast(std::move(answer)));
        if (!peer_done_ && responses_.size() < Server::PIPELINE_LIMIT) do_read();
    }

    // Answers a request over a limit and ends the connection after the answer; nothing more is read.
    void refuse(unsigned status, beast::error_code ec) {
        if (may_report(report_kind::REFUSED_REQUEST)) {
            console::warning("Refused a request from " + peer_ + " with " + std::to_string(status) + "\r" +
                                 ec.message(),
                             "zelto::ipn::ServerHTTPSession::on_read()");
        }
        peer_done_ = true;
        refused_ = true;
        queue_write(to_beast(Server::construct_refusal_http_response(status)));
    }

    void queue_write(http::message_generator response) {
        responses_.push(std::move(response));
        if (responses_.size() == 1) do_write();
    }

    void do_write() {
        if (responses_.empty()) return;
        const bool keep_alive = responses_.front().keep_alive();
        set_deadline(step_timeout_);
        beast::async_write(stream_, std::move(responses_.front()),
                           beast::bind_front_handler(&ServerHTTPSession::on_write, shared_from_this(), keep_alive));
    }

    void on_write(bool keep_alive, beast::error_code ec, std::size_t) {
        if (ec) {
            fail(ec, "Writing an answer");
            return;
        }
        if (!keep_alive) {
            if (refused_) {
                do_lingering_close();
            } else {
                do_eof();
            }
            return;
        }
        const bool reading_paused = responses_.size() == Server::PIPELINE_LIMIT;
        responses_.pop();
        if (reading_paused && !peer_done_ && !awaiting_answer_) do_read();
        if (!responses_.empty()) {
            do_write();
        } else if (peer_done_ && !awaiting_answer_) {
            do_eof();
        }
    }

    void do_eof() {
        set_deadline(step_timeout_);
        stream_.async_shutdown(beast::bind_front_handler(&ServerHTTPSession::on_shutdown, shared_from_this()));
    }

    // After a refusal the peer may still be sending the rest of its request. Closing with unread bytes
    // would reset the connection, and the peer could lose the answer: stop sending, read and drop
    // what comes until the peer closes or a short deadline passes, then close.
    void do_lingering_close() {
        auto& tcp_stream = beast::get_lowest_layer(stream_);
        beast::error_code ignored;
        tcp_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        set_deadline(std::min<std::chrono::steady_clock::duration>(step_timeout_, 2s));
        do_drain();
    }

    void do_drain() {
        beast::get_lowest_layer(stream_).socket().async_read_some(
            net::buffer(drain_), beast::bind_front_handler(&ServerHTTPSession::on_drain, shared_from_this()));
    }

    void on_drain(beast::error_code ec, std::size_t) {
        if (!ec) do_drain();  // the connection ends when the peer closes or the deadline passes
    }

    void on_shutdown(beast::error_code ec) {
        if (ec) {
            fail(ec, "Closing the connection");
            return;
        }
        // The close_notify alert is out: let the peer read the last answer and close its side before
        // the socket is closed, so that nothing it still sends resets the connection under it.
        do_lingering_close();
    }

    void fail(beast::error_code ec, const std::string& what) {
        if (is_expected_end(ec) || !may_report(report_kind::CONNECTION_ERROR)) return;
        console::error(what + " failed for " + peer_ + "\r" + ec.message(), "zelto::ipn::ServerHTTPSession");
    }

    // Each step after the TLS handshake (reading a request, writing an answer, closing) must end
    // within its time from its start, or the connection is closed. A step only moves the deadline;
    // one timer waits for it and, when it finds the deadline moved on, waits again. So a busy
    // keep-alive connection costs no timer operation per request, where a timer per read and per
    // write would cost two cancellations, each a hand-over between the I/O threads. The timer holds
    // the session weakly: once no read or write holds it, the session ends and its timer with it.
    void set_deadline(std::chrono::steady_clock::duration timeout) {
        const auto at = std::chrono::steady_clock::now() + timeout;
        const bool sooner = deadline_armed_ && at < deadline_timer_.expiry();
        deadline_ = at;
        if (!deadline_armed_ || sooner) arm_deadline(at);
    }

    void arm_deadline(std::chrono::steady_clock::time_point at) {
        deadline_armed_ = true;
        // A wait already pending ends with operation_aborted and does nothing.
        deadline_timer_.expires_at(at);
        deadline_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (const auto self = weak.lock()) self->on_deadline(ec);
        });
    }

    void on_deadline(beast::error_code ec) {
        if (ec) return;  // a newer wait is pending
        deadline_armed_ = false;
        if (std::chrono::steady_clock::now() < deadline_) {
            arm_deadline(deadline_);
            return;
        }
        // The step took too long: its read or write ends with operation_aborted, the session with it.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    Server& server_;
    std::string peer_;
    ConnectionSlot slot_;
    tls_stream stream_;
    std::queue<http::message_generator> responses_;
    std::optional<http::request_parser<http::string_body>> parser_;
    beast::flat_buffer buffer_;
    bool peer_done_ = false;        // no further request will be read
    bool refused_ = false;          // the last answer refuses a request over a limit
    bool awaiting_answer_ = false;  // a handler took the last request over and has not answered yet
    std::array<char, 4096> drain_{};
    const std::chrono::steady_clock::duration step_timeout_;
    net::steady_timer deadline_timer_;
    std::chrono::steady_clock::time_point deadline_{};
    bool deadline_armed_ = false;  // a wait of deadline_timer_ is pending
};

}  // namespace

void start_http_session(Server& server, beast::tcp_stream&& stream, ssl::context& context, beast::flat_buffer&& buffer,
                        std::string peer, ConnectionSlot&& slot) {
    std::make_shared<ServerHTTPSession>(server, std::move(stream), context, std::move(buffer), std::move(peer),
                                        std::move(slot))
        ->run();
}

}  // namespace zelto::ipn
