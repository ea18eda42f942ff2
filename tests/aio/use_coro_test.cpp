// Operations declared with async_result's return type (older Asio and Beast style) are awaitable too.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <kelmo/aio.hpp>
#include <thread>
#include <vector>

namespace kelmo::aio {
namespace {

using boost::asio::ip::tcp;

TEST(UseCoro, OperationsDeclaredWithTheResultTypeAreAwaitable) {
  run([]() -> Coro<void> {
    auto& io = get_running_loop().context();
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::vector<tcp::endpoint> endpoints{acceptor.local_endpoint()};
    boost::beast::tcp_stream stream(io);
    // The listening socket's backlog completes the connection before the accept.
    const tcp::endpoint connected = co_await stream.async_connect(endpoints, use_coro);
    auto accepted = co_await acceptor.async_accept(use_coro);
    EXPECT_EQ(connected, acceptor.local_endpoint());
    EXPECT_TRUE(accepted.is_open());
  }());
}

}  // namespace
}  // namespace kelmo::aio

namespace kelmo::aio {
namespace {

TEST(UseCoro, CompletionsComeBackToTheLoopThreadFromAnotherExecutor) {
  run([]() -> Coro<void> {
    auto& loop = get_running_loop();
    const auto loop_thread = std::this_thread::get_id();
    co_await boost::asio::post(loop.worker_pool(), use_coro);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    co_await boost::asio::post(loop.executor(), use_coro);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
  }());
}

}  // namespace
}  // namespace kelmo::aio
