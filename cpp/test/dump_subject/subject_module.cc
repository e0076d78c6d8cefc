// A shared library the dump subject loads at run time: dumps then hold a module mapped at a
// load bias with a build id of its own, and the requesting thread's stack crosses into it.
// (The subject cannot load libkelvane.so beside its own static copy of the library: both
// would register the same message types with the one protobuf runtime.)

extern "C" [[gnu::noinline, gnu::visibility("default")]] void KelvaneSubjectModuleCall(
    void (*function)(int), int argument) {
  function(argument);
  // Keeps this frame on the stack while `function` runs: no tail call.
  asm volatile("" ::: "memory");
}
