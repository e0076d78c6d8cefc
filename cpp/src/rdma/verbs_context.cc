/*
 * Opens one RDMA device port and holds what its queue pairs need from it. Initialize takes a
 * configuration selected elsewhere, opens the device, queries device and port, and allocates the
 * protection domain; a failure after the open that it answers with false closes the device again
 * first. After a success the owner must call Shutdown before dropping the object, because the
 * destructor releases nothing. NoAnswerRetries combines the process-wide option with a driver
 * trait recorded during Initialize.
 */
#include "rdma/verbs_context.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "base/string_util.h"
#include "rdma/ib_verbs.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/test_verbs.h"
#include "util/logging.h"

namespace kelvane::rdma {

VerbsContext::VerbsContext(VerbsContextId id, std::string name, const FlowLabelConfig* flow_label)
    : id_(id), name_(std::move(name)), flow_label_(flow_label) {}

VerbsContext::~VerbsContext() = default;

bool VerbsContext::Initialize(const GlobalIdSelection::ChosenConfiguration& chosen) {
  // A failed attempt puts context_ back to null, so this stops only a call on a context that is
  // already open, which would overwrite and lose the first handle.
  KCHECK(context_ == nullptr);
  IbVerbs* verbs = IbVerbs::Get();
  const char* device_name = verbs->ibv_get_device_name(chosen.device);
  context_ = verbs->ibv_open_device(chosen.device);
  if (context_ == nullptr) {
    KLOG_ERROR << "Couldn't get context for device " << device_name;
    return false;
  }
  ib_port_ = chosen.port;
  gid_index_ = chosen.gid_index;

  ibv_device_attr device_attr{};
  KCHECK(IbVerbs::Get()->ibv_query_device(context_, &device_attr) == 0);

  // The exported port query fills a prefix of the structure; the rest must read as zero.
  ibv_port_attr port_attr{};
  const int rc = verbs->ibv_query_port(context_, static_cast<uint8_t>(ib_port_), &port_attr);
  // ibv_query_port returns the error number itself, so rc is decoded here and not errno.
  if (rc != 0) {
    KLOG_ERROR << "Could not query port " << ib_port_ << ": " << ErrnoToString(rc);
    KCHECK(IbVerbs::Get()->ibv_close_device(context_) == 0);
    context_ = nullptr;
    return false;
  }
  active_mtu_ = port_attr.active_mtu;
  link_layer_ = port_attr.link_layer;
  // Recorded once here, so that NoAnswerRetries needs no device query when a queue pair connects.
  retries_seven_forever_ = device_attr.vendor_id == kSoftRoceVendorId;

  KLOG_INFO << "Using device " << device_name << " port " << ib_port_ << " gid index " << gid_index_
            << " mtu type " << active_mtu_;
  KLOG_INFO << "Device has " << static_cast<int>(device_attr.phys_port_cnt) << " ports with limits "
            << "max_qp " << device_attr.max_qp << ", max_qp_wr " << device_attr.max_qp_wr
            << ", max_cq " << device_attr.max_cq << ", max_cqe " << device_attr.max_cqe
            << ", max_srq " << device_attr.max_srq << ", max_srq_wr " << device_attr.max_srq_wr
            << ", max_sge " << device_attr.max_sge << ", max_qp_rd_atom "
            << device_attr.max_qp_rd_atom << ", max_res_rd_atom " << device_attr.max_res_rd_atom
            << ", max_qp_init_rd_atom " << device_attr.max_qp_init_rd_atom << ", max_mr "
            << device_attr.max_mr << ", max_mr_size " << device_attr.max_mr_size;

  pd_ = verbs->ibv_alloc_pd(context_);
  if (pd_ == nullptr) {
    KLOG_ERROR << "Could not allocate PD";
    // The context is discarded without Shutdown, so the device is closed here.
    KCHECK(IbVerbs::Get()->ibv_close_device(context_) == 0);
    context_ = nullptr;
    return false;
  }
  return true;
}

// Leaves link_layer_ at 0 and retries_seven_forever_ at false, so NoAnswerRetries returns the
// configured count unchanged for a test context.
void VerbsContext::InitializeForTest() {
  if (IbVerbs::Get() == nullptr) IbVerbs::Set(std::make_unique<IbVerbs>());
  context_ = CreateFakeContext();
  ib_port_ = TEST_PORT;
  gid_index_ = TEST_GID_INDEX;
  active_mtu_ = kTestActiveMtu;
  pd_ = IbVerbs::Get()->ibv_alloc_pd(context_);
  KCHECK(pd_ != nullptr);
}

// The domain belongs to the open device, so it has to go first. Both pointers keep their values
// afterwards, which is why this may run only once per context; the null tests cover a context that
// was never opened.
void VerbsContext::Shutdown() {
  if (pd_ != nullptr) {
    KCHECK(IbVerbs::Get()->ibv_dealloc_pd(pd_) == 0) << ErrnoToString(errno);
  }
  if (context_ != nullptr) {
    KCHECK(IbVerbs::Get()->ibv_close_device(context_) == 0);
  }
}

std::string VerbsContext::ToString() const {
  // A fake device context has no device record, and the test table no name function.
  const char* device_name = nullptr;
  IbVerbs* verbs = IbVerbs::Get();
  if (context_ != nullptr && context_->device != nullptr && verbs != nullptr &&
      verbs->ibv_get_device_name != nullptr) {
    device_name = verbs->ibv_get_device_name(context_->device);
  }
  return name_ + " / device " + (device_name != nullptr ? device_name : "(no device)") + ", port " +
         std::to_string(ib_port_) + " GID index " + std::to_string(gid_index_);
}

// The mask comes before the comparison: an option value of 263 (0x107) becomes 7 and is then
// treated like a plain 7, giving 6 on a device with the retry-forever trait and 7 elsewhere. The
// once_flag is a member, so concurrent callers log a single line for each context.
uint8_t VerbsContext::NoAnswerRetries() const {
  const auto configured = static_cast<uint8_t>(RdmaNoAnswerRetries().Get() & 0xff);
  if (configured != 7 || !retries_seven_forever_) return configured;
  std::call_once(retries_logged_, [this] {
    KLOG_INFO << "Connecting queue pairs of " << ToString()
              << " with 6 transport retries instead of rdma.no_answer_retries=7: its driver "
                 "retries for ever at 7, so a vanished peer would never be reported";
  });
  return 6;
}

int32_t VerbsContext::ib_port() const {
  KCHECK(ib_port_ != RdmaConfig::PORT_UNSPECIFIED);
  return ib_port_;
}

}  // namespace kelvane::rdma
