// The erasure-coding maintenance exports' shared reporting: how an erasure-coding failure
// reaches a Java caller's error buffer. Stateless; called on the export's Java thread.
#pragma once

#include <jni.h>

namespace kelvane {

class EcErrorException;

// Writes the JniEcError {code, message} of `exception` into the direct buffer `buffer` from its
// first byte and sets the buffer's limit to the record's size (no buffer: nothing written).
// Returns the negated errno; -5 (with an Error line) when the record does not fit, the buffer
// is not direct, or the exception carries no positive errno.
int handleEcError(JNIEnv* env, const EcErrorException& exception, jobject buffer);

}  // namespace kelvane
