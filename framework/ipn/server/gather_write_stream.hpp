#pragma once
// A stream layer between a server's WebSocket stream and its TLS stream, for the WebSocket session's
// I/O file only (it brings in Asio and Beast).

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace zelto::ipn {

// Makes every write of the WebSocket stream one write of the TLS stream below, so that a frame's
// header and payload go out in one TLS record and one system call, not one each. It also carries
// whole frames that the session puts in front of the next write (append_text_frame): a session with
// several texts queued sends all but the last that way and the last through the WebSocket stream, so
// the lot costs one write, while every text stays a frame of its own on the wire.
//
// The frames are put in front of whatever the WebSocket stream writes next, which may be a control
// frame (a pong or a close): complete frames may precede one, so the order of the texts is kept.
// Reads pass straight through. Used on the session's strand only.
template <class NextLayer>
class GatherWriteStream {
public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;

    template <class... Args>
    explicit GatherWriteStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // Appends `text` as one final, unmasked text frame (the server's kind) to go out in front of the
    // next write.
    void append_text_frame(const std::string& text) {
        const std::uint64_t length = text.size();
        pending_.push_back(static_cast<char>(0x81));  // FIN, text
        if (length < 126) {
            pending_.push_back(static_cast<char>(length));
        } else if (length <= 0xFFFF) {
            pending_.push_back(static_cast<char>(126));
            for (int shift = 8; shift >= 0; shift -= 8) pending_.push_back(static_cast<char>((length >> shift) & 0xFF));
        } else {
            pending_.push_back(static_cast<char>(127));
            for (int shift = 56; shift >= 0; shift -= 8)
                pending_.push_back(static_cast<char>((length >> shift) & 0xFF));
        }
        pending_ += text;
    }

    // Drops frames not yet written (after a failed write).
    void discard_pending() { pending_.clear(); }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        return next_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        // The frames in front and this write's bytes, in one buffer.
        out_ = std::move(pending_);
        pending_.clear();
        const auto offered = boost::asio::buffer_size(buffers);
        const auto at = out_.size();
        out_.resize(at + offered);
        boost::asio::buffer_copy(boost::asio::buffer(out_.data() + at, offered), buffers);
        return boost::asio::async_compose<WriteHandler, void(boost::beast::error_code, std::size_t)>(
            write_op{*this, offered, false}, handler, next_);
    }

private:
    struct write_op {
        GatherWriteStream& stream;
        std::size_t offered;  // the caller's bytes, reported as written once everything is
        bool started;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t = 0) {
            if (!started) {
                started = true;
                boost::asio::async_write(stream.next_, boost::asio::buffer(stream.out_), std::move(self));
                return;
            }
            // An idle session keeps no large write buffer: a burst (the greeting, the snapshots)
            // would otherwise stay allocated for as long as the session lives.
            if (stream.out_.capacity() > KEPT_CAPACITY) {
                std::string().swap(stream.out_);
            } else {
                stream.out_.clear();
            }
            self.complete(ec, ec ? 0 : offered);
        }
    };

    // The capacity of the write buffer that stays allocated between writes.
    static constexpr std::size_t KEPT_CAPACITY = 4096;

    NextLayer next_;
    std::string pending_;  // whole frames for the next write
    std::string out_;      // the write in flight
};

// Closing the WebSocket stream closes the layer below.
template <class NextLayer>
void teardown(boost::beast::role_type role, GatherWriteStream<NextLayer>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatherWriteStream<NextLayer>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace zelto::ipn
