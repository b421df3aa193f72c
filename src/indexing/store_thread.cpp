/*
 * Names the store's thread, tells from two atomics whether it is quiet, and closes it down in
 * order.
 */
#include "indexing/store_thread.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

namespace indexing {

StoreThread::StoreThread(std::unique_ptr<Store> store, const char* name) : store_(std::move(store)) {
  asio::post(thread_, [name] { pthread_setname_np(pthread_self(), name); });
}

bool StoreThread::idle_for(std::chrono::milliseconds quiet) const {
  return busy_ == 0 && Clock::now() - Clock::time_point(Clock::duration(last_done_.load())) >= quiet;
}

StoreThread::~StoreThread() {
  // Left to member destruction, store_ would go before thread_, under calls still using it.
  thread_.join();
  store_.reset();
}

}  // namespace indexing
