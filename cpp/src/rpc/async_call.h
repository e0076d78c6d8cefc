// `SendAsyncCall`: one asynchronous call of a generated service client whose request, response
// and control live on the heap until the call completes. `done` (copyable) runs once at the
// completion, on the RPC callback pool, and takes the three over. When the send itself throws,
// nothing went out and `done` never runs: the answer is false with the exception's text in
// *error, and the three are freed.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {

template <typename Service, typename Request, typename Response, typename Done>
bool SendAsyncCall(Service* service,
                   void (Service::*method)(RpcControl*, const Request*, Response*),
                   std::unique_ptr<Request> request, RpcRetryMode retry_mode,
                   const char* callback_name, Done done, std::string* error) {
  auto response = std::make_unique<Response>();
  auto control = std::make_unique<RpcControl>();
  control->SetRetryMode(retry_mode);
  Request* const request_ptr = request.get();
  Response* const response_ptr = response.get();
  RpcControl* const control_ptr = control.get();
  control->SetCallback(
      [request_ptr, response_ptr, control_ptr, done] {
        done(std::unique_ptr<Request>(request_ptr), std::unique_ptr<Response>(response_ptr),
             std::unique_ptr<RpcControl>(control_ptr));
      },
      callback_name);
  try {
    (service->*method)(control_ptr, request_ptr, response_ptr);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  // The completion owns them now.
  control.release();
  response.release();
  request.release();
  return true;
}

}  // namespace kelvane
