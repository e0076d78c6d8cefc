/*
 * Fills a table of function pointers by looking up each verbs symbol by name in a library opened
 * at run time, and keeps the one installed table. Loading and installing are separate steps: Load
 * hands the table to its caller, and Set makes it the one that Get returns. The table owns its
 * library, so its pointers are good only while the table lives. The assertions tie the pointer
 * types to the verbs header at compile time, because a lookup by name carries no type.
 */
#include "rdma/ib_verbs.h"

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/dynamic_library.h"
#include "util/logging.h"

namespace kelvane::rdma {

// The members take the header's own signatures (the port query differs only in naming the
// full port attributes, of which the exported symbol fills a prefix).
static_assert(std::is_same_v<decltype(IbVerbs::ibv_get_cq_event), decltype(&::ibv_get_cq_event)>);
// The resolving constructor casts untyped symbols with reinterpret_cast, which would accept a
// wrong signature silently; these checks turn a mismatch into a build error. Inside decltype the
// functions are only named, never used, so no link dependency on the verbs library arises.
static_assert(std::is_same_v<decltype(IbVerbs::ibv_ack_cq_events), decltype(&::ibv_ack_cq_events)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_modify_qp), decltype(&::ibv_modify_qp)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_query_gid), decltype(&::ibv_query_gid)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_get_device_name), decltype(&::ibv_get_device_name)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_create_comp_channel), decltype(&::ibv_create_comp_channel)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_destroy_comp_channel), decltype(&::ibv_destroy_comp_channel)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_get_device_list), decltype(&::ibv_get_device_list)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_free_device_list), decltype(&::ibv_free_device_list)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_open_device), decltype(&::ibv_open_device)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_close_device), decltype(&::ibv_close_device)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_query_device), decltype(&::ibv_query_device)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_alloc_pd), decltype(&::ibv_alloc_pd)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_dealloc_pd), decltype(&::ibv_dealloc_pd)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_create_cq), decltype(&::ibv_create_cq)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_destroy_cq), decltype(&::ibv_destroy_cq)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_create_qp), decltype(&::ibv_create_qp)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_query_qp), decltype(&::ibv_query_qp)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_destroy_qp), decltype(&::ibv_destroy_qp)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_reg_mr), decltype(&::ibv_reg_mr)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_dereg_mr), decltype(&::ibv_dereg_mr)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_create_srq), decltype(&::ibv_create_srq)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_destroy_srq), decltype(&::ibv_destroy_srq)>);
static_assert(std::is_same_v<decltype(IbVerbs::ibv_wc_status_str), decltype(&::ibv_wc_status_str)>);

// Constant initialisation makes the pointer null before any dynamic initialiser runs, so an early
// Get sees "none installed" and not an indeterminate order.
constinit IbVerbs* IbVerbs::installed_ = nullptr;

// The new pointer is in place before the old table is deleted, so Get never returns a destroyed
// table to code that runs during the deletion. Passing null, or replacing null, needs no special
// case, as deleting null does nothing.
void IbVerbs::Set(std::unique_ptr<IbVerbs> table) {
  IbVerbs* previous = std::exchange(installed_, table.release());
  delete previous;
}

std::unique_ptr<IbVerbs> IbVerbs::Load() {
  try {
    // Either step may throw, opening or resolving; both end in the same handler, and no partly
    // filled table gets out.
    return std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>("libibverbs.so.1"));
  } catch (const std::runtime_error& error) {
    KLOG_ERROR << error.what();
    return nullptr;
  }
}

IbVerbs::IbVerbs(std::unique_ptr<DynamicLibrary> library) : library_(std::move(library)) {
  // In member order, so that the first missing function in that order is the one named. A
  // throw destroys library_, which closes the library.
#define KELVANE_RESOLVE_VERB(name) name = reinterpret_cast<decltype(name)>(library_->Resolve(#name))
  // The macro uses one name both as the member and, stringified, as the symbol, so the two cannot
  // drift apart. A new member needs its line here, or it stays null in a loaded table.
  KELVANE_RESOLVE_VERB(ibv_get_cq_event);
  KELVANE_RESOLVE_VERB(ibv_ack_cq_events);
  KELVANE_RESOLVE_VERB(ibv_modify_qp);
  KELVANE_RESOLVE_VERB(ibv_query_gid);
  KELVANE_RESOLVE_VERB(ibv_get_device_name);
  KELVANE_RESOLVE_VERB(ibv_create_comp_channel);
  KELVANE_RESOLVE_VERB(ibv_destroy_comp_channel);
  KELVANE_RESOLVE_VERB(ibv_get_device_list);
  KELVANE_RESOLVE_VERB(ibv_free_device_list);
  KELVANE_RESOLVE_VERB(ibv_open_device);
  KELVANE_RESOLVE_VERB(ibv_close_device);
  KELVANE_RESOLVE_VERB(ibv_query_device);
  KELVANE_RESOLVE_VERB(ibv_alloc_pd);
  KELVANE_RESOLVE_VERB(ibv_dealloc_pd);
  KELVANE_RESOLVE_VERB(ibv_create_cq);
  KELVANE_RESOLVE_VERB(ibv_destroy_cq);
  KELVANE_RESOLVE_VERB(ibv_create_qp);
  KELVANE_RESOLVE_VERB(ibv_query_qp);
  KELVANE_RESOLVE_VERB(ibv_destroy_qp);
  // Has no signature assertion above, so the compiler does not check this member's type against
  // the header.
  KELVANE_RESOLVE_VERB(ibv_query_port);
  KELVANE_RESOLVE_VERB(ibv_reg_mr);
  KELVANE_RESOLVE_VERB(ibv_dereg_mr);
  KELVANE_RESOLVE_VERB(ibv_create_srq);
  KELVANE_RESOLVE_VERB(ibv_destroy_srq);
  KELVANE_RESOLVE_VERB(ibv_wc_status_str);
#undef KELVANE_RESOLVE_VERB
}

// Defaulted here and not in the header, where DynamicLibrary is only declared: destroying the
// unique_ptr needs the complete type.
IbVerbs::~IbVerbs() = default;

}  // namespace kelvane::rdma
