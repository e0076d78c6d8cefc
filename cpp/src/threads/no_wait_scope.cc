/*
 * Counts the open scopes of each thread, so Active() holds until the outermost one ends.
 */
#include "threads/no_wait_scope.h"

namespace kelvane {
namespace {

thread_local int t_no_wait_depth = 0;

}  // namespace

NoWaitScope::NoWaitScope() { ++t_no_wait_depth; }

NoWaitScope::~NoWaitScope() { --t_no_wait_depth; }

bool NoWaitScope::Active() { return t_no_wait_depth > 0; }

}  // namespace kelvane
