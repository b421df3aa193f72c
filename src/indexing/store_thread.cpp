#include "indexing/store_thread.hpp"

#include <boost/asio/post.hpp>

#include <pthread.h>

namespace indexing {

StoreThread::StoreThread(std::unique_ptr<Store> store, const char* name) : store_(std::move(store)) {
  asio::post(thread_, [name] { pthread_setname_np(pthread_self(), name); });
}

StoreThread::~StoreThread() {
  thread_.join();
  store_.reset();
}

}  // namespace indexing
