// `rdma::IbVerbs`: the process-wide table of the verbs functions. The library never links the
// verbs library: every verbs call goes through this table, filled either from libibverbs.so.1
// opened at run time or by the in-process test verbs, so the library loads and runs (with RDMA
// off) on hosts without it. The installed table is owned by this component and lives until it
// is replaced or the process ends.
//
// Concurrency: `Set` is called only during start-up, before any thread uses verbs; `Get` is a
// plain unsynchronised read. The functions of the table may be called from any thread.
#pragma once

#include <infiniband/verbs.h>

#include <memory>

// The verbs header turns some exported names into function-like macros that call inline
// wrappers. The table resolves and calls the exported symbols themselves, so a call written
// `IbVerbs::Get()->ibv_query_port(...)` must not expand the macro.
#ifdef ibv_get_device_list
#undef ibv_get_device_list
#endif
#ifdef ibv_query_port
#undef ibv_query_port
#endif
#ifdef ibv_reg_mr
#undef ibv_reg_mr
#endif

namespace kelvane {
class DynamicLibrary;
}  // namespace kelvane

namespace kelvane::rdma {

// The members carry the exported names and signatures of the verbs functions; their order is
// the order of resolution. The five data-path operations (post send, post receive, post SRQ
// receive, poll, request notification) are not here: callers use the header's inline
// functions, which dispatch through the operations table of the object's device context.
struct IbVerbs {
  // The installed table, or null while none is installed.
  static IbVerbs* Get() { return installed_; }
  // Installs `table` (null uninstalls) and destroys the one installed before, closing its
  // library. Start-up only: no other thread may be using the old table.
  static void Set(std::unique_ptr<IbVerbs> table);
  // Opens "libibverbs.so.1" and resolves every member. A library that cannot be opened or
  // lacks a function gives one Error line (the failure's text) and null; the library is then
  // closed again. Does not install the result.
  static std::unique_ptr<IbVerbs> Load();

  // Resolves every member from `library`, which the table then owns. Throws
  // std::runtime_error "Failed to resolve function <name>: <loader text>" naming the first
  // missing function in member order; the library is then closed.
  explicit IbVerbs(std::unique_ptr<DynamicLibrary> library);
  // Fills the members with the in-process test functions; no library. Defined by the test
  // verbs implementation.
  IbVerbs();
  ~IbVerbs();
  IbVerbs(const IbVerbs&) = delete;
  IbVerbs& operator=(const IbVerbs&) = delete;

  // True when the table owns an opened library (a loaded table, not a test table).
  bool HasLibrary() const { return library_ != nullptr; }

  int (*ibv_get_cq_event)(ibv_comp_channel* channel, ibv_cq** cq, void** cq_context) = nullptr;
  void (*ibv_ack_cq_events)(ibv_cq* cq, unsigned int nevents) = nullptr;
  int (*ibv_modify_qp)(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask) = nullptr;
  int (*ibv_query_gid)(ibv_context* context, uint8_t port_num, int index,
                       ibv_gid* gid) = nullptr;
  const char* (*ibv_get_device_name)(ibv_device* device) = nullptr;
  ibv_comp_channel* (*ibv_create_comp_channel)(ibv_context* context) = nullptr;
  int (*ibv_destroy_comp_channel)(ibv_comp_channel* channel) = nullptr;
  ibv_device** (*ibv_get_device_list)(int* num_devices) = nullptr;
  void (*ibv_free_device_list)(ibv_device** list) = nullptr;
  ibv_context* (*ibv_open_device)(ibv_device* device) = nullptr;
  int (*ibv_close_device)(ibv_context* context) = nullptr;
  int (*ibv_query_device)(ibv_context* context, ibv_device_attr* device_attr) = nullptr;
  ibv_pd* (*ibv_alloc_pd)(ibv_context* context) = nullptr;
  int (*ibv_dealloc_pd)(ibv_pd* pd) = nullptr;
  ibv_cq* (*ibv_create_cq)(ibv_context* context, int cqe, void* cq_context,
                           ibv_comp_channel* channel, int comp_vector) = nullptr;
  int (*ibv_destroy_cq)(ibv_cq* cq) = nullptr;
  ibv_qp* (*ibv_create_qp)(ibv_pd* pd, ibv_qp_init_attr* qp_init_attr) = nullptr;
  int (*ibv_query_qp)(ibv_qp* qp, ibv_qp_attr* attr, int attr_mask,
                      ibv_qp_init_attr* init_attr) = nullptr;
  int (*ibv_destroy_qp)(ibv_qp* qp) = nullptr;
  // The exported symbol fills the older, shorter form of the port attributes, a prefix of
  // ibv_port_attr: callers zero the whole structure first, as the header's wrapper does.
  int (*ibv_query_port)(ibv_context* context, uint8_t port_num,
                        ibv_port_attr* port_attr) = nullptr;
  ibv_mr* (*ibv_reg_mr)(ibv_pd* pd, void* addr, size_t length, int access) = nullptr;
  int (*ibv_dereg_mr)(ibv_mr* mr) = nullptr;
  ibv_srq* (*ibv_create_srq)(ibv_pd* pd, ibv_srq_init_attr* srq_init_attr) = nullptr;
  int (*ibv_destroy_srq)(ibv_srq* srq) = nullptr;
  const char* (*ibv_wc_status_str)(ibv_wc_status status) = nullptr;

  // The number of function members.
  static constexpr int kNumFunctions = 25;

 private:
  std::unique_ptr<DynamicLibrary> library_;  // null for a test table

  static constinit IbVerbs* installed_;  // owned; written only by Set
};

}  // namespace kelvane::rdma
