package com.kelvane.client;

import java.nio.ByteBuffer;

/**
 * The native face of the file-system client: every method is implemented by libkelvane.so.
 * Handles are opaque: the adapter handle comes from createAdapter, file handles from open,
 * openById and create. Paths and names are raw bytes; credentials, I/O policies, ACLs and
 * requests are serialised protobuf messages.
 */
public final class JniAdapterBridge {
  private JniAdapterBridge() {}

  // ---- Adapter lifecycle ----
  public static native long createAdapter(String[] registries, String[] arguments, int serviceType,
      boolean shared, byte[] remoteConfiguration);
  public static native boolean releaseAdapter(long adapter);
  public static native void throwPosixException(int errno, String message);

  // ---- File data ----
  public static native int open(long adapter, int retryMode, byte[] credentials, byte[] path,
      int flags, ByteBuffer result, boolean noAtime, boolean noEncryptionKeys, byte[] ioPolicy,
      boolean validateFileSize);
  public static native int openById(long adapter, int retryMode, byte[] credentials,
      String volume, long fileId, int flags, long estimatedFileSize, boolean placeIfMissing,
      boolean noAtime, boolean noEncryptionKeys, ByteBuffer result, byte[] ioPolicy,
      boolean validateFileSize, int openByIdMode);
  public static native long create(long adapter, int retryMode, byte[] credentials, byte[] path,
      int mode, int flags, long expectedFileSize, byte[] ioPolicy);
  public static native int read(long adapter, int retryMode, long fileHandle, long offset,
      int length, ByteBuffer buffer);
  public static native int nativeWrite(long adapter, int retryMode, long fileHandle, long offset,
      ByteBuffer buffer, long bufferStart, long bufferEnd);
  public static native int nativeTruncate(long adapter, int retryMode, long fileHandle,
      long newSize);
  public static native int nativeMerge(long adapter, long fileHandle, long rangeBegin,
      int rangeEnd, long mergeValue);
  public static native int fsync(long adapter, int retryMode, long fileHandle, boolean dataSync);
  public static native int close(long adapter, int retryMode, byte[] credentials,
      long fileHandle);

  // ---- Volume and metadata queries ----
  public static native String clientUuid(long adapter);
  public static native String resolveVolumeTenantId(long adapter, int retryMode, String volume);
  public static native String getVolumeName(long adapter, int retryMode, byte[] credentials,
      String volume);
  public static native String resolveVolumeUuid(long adapter, int retryMode, byte[] credentials,
      String volume);
  public static native int getAttr(long adapter, int retryMode, byte[] credentials, byte[] path,
      boolean excludePosixAttributes, boolean excludeXattrs, boolean excludeAcl,
      ByteBuffer result);
  public static native int getAttrById(long adapter, int retryMode, byte[] credentials,
      String volume, long fileId, ByteBuffer result);
  public static native int readdir(long adapter, int retryMode, byte[] credentials, byte[] path,
      byte[] cursor, int entryCount, int maxEntrySize, boolean excludePosixAttributes,
      boolean excludeXattrs, boolean excludeAcl, boolean bypassCache, ByteBuffer result);

  // ---- Namespace ----
  public static native int unlink(long adapter, int retryMode, byte[] credentials, byte[] path);
  public static native int conditionalUnlink(long adapter, int retryMode, byte[] credentials,
      String volume, long parentId, byte[] name, long expectedAtime, long expectedCtime,
      boolean createTombstone);
  public static native int rmdir(long adapter, int retryMode, byte[] credentials, byte[] path);
  public static native int rmdirByParentAndName(long adapter, int retryMode, byte[] credentials,
      byte[] volume, long parentId, byte[] name);
  public static native int mkdir(long adapter, int retryMode, byte[] credentials, byte[] path,
      int mode);
  public static native int rename(long adapter, int retryMode, byte[] credentials, byte[] source,
      byte[] target);
  public static native int conditionalRename(long adapter, int retryMode, byte[] credentials,
      String volume, long parentId, byte[] name, long newParentId, byte[] newName,
      boolean failIfTargetExists, long expectedTargetAtime, long expectedTargetCtime,
      boolean noUpdateTargetParentTimestamps, boolean createTombstoneForTarget,
      boolean replaceAllLinks);
  public static native int link(long adapter, int retryMode, byte[] credentials,
      byte[] existingPath, byte[] newPath);
  public static native int symlink(long adapter, int retryMode, byte[] credentials,
      byte[] linkPath, byte[] target);
  public static native int prependAsVersion(long adapter, int retryMode, byte[] credentials,
      byte[] source, byte[] target);
  public static native int chown(long adapter, int retryMode, byte[] credentials, byte[] path,
      String user, String group);
  public static native int deleteFileData(long adapter, int retryMode, String volume,
      byte[] fileStorageDescriptor);

  // ---- Extended attributes and ACLs ----
  public static native int getXattr(long adapter, int retryMode, byte[] credentials, byte[] path,
      String name, ByteBuffer value);
  public static native int setXattr(long adapter, int retryMode, byte[] credentials, byte[] path,
      byte[] setXattrRequest);
  public static native int setAcl(long adapter, int retryMode, byte[] credentials, byte[] path,
      byte[] acl);
  public static native int getAcl(long adapter, int retryMode, byte[] credentials, byte[] path,
      ByteBuffer result);

  // ---- Erasure-coding maintenance ----
  public static native void getRebuildStateAsync(long adapter, byte[] openResponse,
      long segmentOffset, JniCallback callback);
  public static native void validateFileSizeAsync(long adapter, byte[] openResponse,
      JniCallback callback);
  public static native void nativeCatchUp(long adapter, int retryMode, long fileHandle,
      long segmentOffset, int[] stripes);
  public static native void rebuildObject(long adapter, int retryMode, long fileHandle,
      long segmentOffset, long objectNumber, int[] stripes);
  public static native void rebuildStripes(long adapter, int retryMode, long fileHandle,
      long segmentOffset, int[] stripes);
  public static native boolean convertEcEncryption(long adapter, int retryMode, long fileHandle,
      long segmentOffset);
  public static native int checkConsistencyAndRepair(long adapter, int retryMode,
      long fileHandle, long segmentOffset, ByteBuffer errorBuffer);
}
