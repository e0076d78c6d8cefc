// `RpcCallControl`: what an RpcControl needs of the call in flight behind it: a way to ask for
// its cancellation. The retry context of the call implements it.
#pragma once

namespace kelvane {

class RpcCallControl {
 public:
  virtual ~RpcCallControl() = default;
  // Asks the call to end with CANCELLED as soon as it can. Called with the control's mutex
  // held, from any thread: implementations must not call back into the control.
  virtual void RequestCancel() = 0;
};

}  // namespace kelvane
