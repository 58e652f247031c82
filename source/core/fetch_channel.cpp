#include "core/fetch_channel.h"

#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

struct FetchChannel::Impl {
  // Asio's channel with no buffer: a send completes when a receive has taken
  // its value. Not the concurrent variant: both ends are on one thread.
  explicit Impl(const asio::any_io_executor& executor) : channel(executor, 0) {}
  asio::experimental::channel<void(asio::error_code, FetchResultStruct)> channel;
};

FetchChannel::FetchChannel(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

FetchChannel::~FetchChannel() = default;

asio::awaitable<void> FetchChannel::send(FetchResultStruct value) {
  co_await impl_->channel.async_send(asio::error_code{}, value, asio::use_awaitable);
}

asio::awaitable<FetchResultStruct> FetchChannel::receive() {
  co_return co_await impl_->channel.async_receive(asio::use_awaitable);
}
