// What a verbs provider does that our RDMA code relies on, as scenarios over raw verbs that
// run unchanged on two providers: the loopback provider of the RDMA tests (on its RoCE
// device, in every test run) and soft-RoCE's rxe0 in the guest of scripts/rdma-guest-test.sh.
// Each scenario makes two reliable-connected queue pairs on one device context, connects
// them to each other as our queue pairs connect (a global route on an Ethernet port) and
// checks completions, statuses and states with gtest expectations, so that both providers
// are held to the same facts. Completions are waited for with a bound of a minute.
//
// Used by one test at a time; the verbs table must be installed (IbVerbs::Get()).
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::rdma::provider_semantics {

// The port a scenario runs on.
struct SemanticsDevice {
  ibv_context* context = nullptr;
  uint8_t port = 1;
  int gid_index = 0;
};

// Opens `device_name` through the installed verbs table and finds the port's GID index that
// holds `gid_text` (an IPv6 text); a context of null (the test failed) when it cannot.
SemanticsDevice OpenDevice(const std::string& device_name, const std::string& gid_text);
void CloseDevice(const SemanticsDevice& device);

// Each move of a new queue pair needs the attributes a reliable connection requires: INIT
// without port, key index and access flags, RTR without an address vector and RTS without
// its timers and sequence number are refused and leave the state as it was.
void ExpectEachMoveNeedsItsAttributes(const SemanticsDevice& device);
// A global route is what a RoCE port needs: an address vector without one is refused when
// moving to RTR; with one the move succeeds.
void ExpectRtrNeedsAGlobalRouteOnEthernet(const SemanticsDevice& device);
// A SEND with immediate data arrives as IBV_WC_RECV with IBV_WC_WITH_IMM and the immediate
// data as posted (network order), the byte count and the receiver's queue-pair number; a SEND
// without it has no IBV_WC_WITH_IMM flag.
void ExpectSendsWithAndWithoutImmediateData(const SemanticsDevice& device);
// An RDMA READ copies the peer's registered bytes and completes as IBV_WC_RDMA_READ on the
// reader only.
void ExpectRdmaReadCopiesAndCompletesOnTheReader(const SemanticsDevice& device);
// A SEND longer than the receive: IBV_WC_LOC_LEN_ERR at the receiver, IBV_WC_REM_INV_REQ_ERR
// at the sender, both queue pairs in ERR.
void ExpectTooLongSendFailsBothEnds(const SemanticsDevice& device);
// An RDMA READ with a wrong remote key: IBV_WC_REM_ACCESS_ERR at the reader, both queue pairs
// in ERR, the target's posted receives flushed.
void ExpectReadWithAWrongKeyFailsBothEnds(const SemanticsDevice& device);
// ERR flushes every posted receive (IBV_WC_WR_FLUSH_ERR, by work-request id); work posted in
// ERR is accepted, and flushed at the latest by the next move to ERR.
void ExpectTheErrorStateFlushesAllWork(const SemanticsDevice& device);
// A SEND to a queue pair that no longer exists fails with IBV_WC_RETRY_EXC_ERR once the
// sender's retries are spent, and the sender is in ERR.
void ExpectASendToAVanishedQueuePairFailsWithRetryExceeded(const SemanticsDevice& device);
// A shared receive queue keeps its receives when one of its queue pairs fails: another queue
// pair on it receives into them.
void ExpectASharedReceiveQueueKeepsItsReceives(const SemanticsDevice& device);

}  // namespace kelvane::rdma::provider_semantics
