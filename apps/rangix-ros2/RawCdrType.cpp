// A sertype/serdata pair for samples that are CDR bytes already. A keyless topic needs no key handling:
// every sample belongs to the one instance, so keys compare equal and hash alike.
#include "RawCdrType.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

namespace rangix_ros2 {
namespace {

struct RawSertype {
    ddsi_sertype base;
};

struct RawSerdata {
    ddsi_serdata base;
    std::string bytes;  ///< encapsulation header, then the CDR body, then zeros up to a multiple of 4
    size_t size = 0;    ///< bytes of the sample, without that padding
};

const RawSerdata* AsRaw(const ddsi_serdata* d) { return reinterpret_cast<const RawSerdata*>(d); }

/// A sample as the application's dds_write hands it: the encoded bytes.
struct RawSample {
    const void* data;
    size_t size;
};

// --- serdata ---------------------------------------------------------------------------------------------

bool EqualKey(const ddsi_serdata*, const ddsi_serdata*) { return true; }

uint32_t Size(const ddsi_serdata* d) { return static_cast<uint32_t>(AsRaw(d)->size); }

/// The writer may ask for the sample's bytes rounded up to a multiple of 4 (the protocol's alignment):
/// they are kept there, as zeros, so that a reference can always be handed out.
ddsi_serdata* Make(const ddsi_sertype* type, ddsi_serdata_kind kind, std::string bytes) {
    auto* d = new (std::nothrow) RawSerdata();
    if (!d) return nullptr;
    ddsi_serdata_init(&d->base, type, kind);
    d->size = bytes.size();
    bytes.resize((bytes.size() + 3) & ~size_t{3}, '\0');
    d->bytes = std::move(bytes);
    return &d->base;
}

ddsi_serdata* FromSerIov(const ddsi_sertype* type, ddsi_serdata_kind kind, ddsrt_msg_iovlen_t niov,
                         const ddsrt_iovec_t* iov, size_t size) {
    std::string bytes;
    bytes.reserve(size);
    for (ddsrt_msg_iovlen_t i = 0; i < niov && bytes.size() < size; ++i) {
        const size_t take = std::min<size_t>(iov[i].iov_len, size - bytes.size());
        bytes.append(static_cast<const char*>(iov[i].iov_base), take);
    }
    return Make(type, kind, std::move(bytes));
}

ddsi_serdata* FromSer(const ddsi_sertype*, ddsi_serdata_kind, const nn_rdata*, size_t) {
    return nullptr;  // never read: no reader of this type exists
}

ddsi_serdata* FromKeyhash(const ddsi_sertype* type, const ddsi_keyhash*) {
    return Make(type, SDK_KEY, std::string());
}

ddsi_serdata* FromSample(const ddsi_sertype* type, ddsi_serdata_kind kind, const void* sample) {
    if (kind != SDK_DATA) return Make(type, kind, std::string());
    const auto* raw = static_cast<const RawSample*>(sample);
    return Make(type, kind, std::string(static_cast<const char*>(raw->data), raw->size));
}

void ToSer(const ddsi_serdata* d, size_t off, size_t sz, void* buf) {
    const std::string& bytes = AsRaw(d)->bytes;  // zeros past the sample already
    const size_t available = off < bytes.size() ? std::min(sz, bytes.size() - off) : 0;
    if (available > 0) std::memcpy(buf, bytes.data() + off, available);
    if (available < sz) std::memset(static_cast<char*>(buf) + available, 0, sz - available);
}

ddsi_serdata* ToSerRef(const ddsi_serdata* d, size_t off, size_t sz, ddsrt_iovec_t* ref) {
    const std::string& bytes = AsRaw(d)->bytes;
    ref->iov_base = const_cast<char*>(bytes.data() + std::min(off, bytes.size()));
    ref->iov_len = static_cast<decltype(ref->iov_len)>(sz);
    return ddsi_serdata_ref(d);
}

void ToSerUnref(ddsi_serdata* d, const ddsrt_iovec_t*) { ddsi_serdata_unref(d); }

bool ToSample(const ddsi_serdata*, void*, void**, void*) { return false; }

ddsi_serdata* ToUntyped(const ddsi_serdata* d) {
    // The instance map keeps only the (empty) key: a copy without the bytes.
    auto* untyped = new (std::nothrow) RawSerdata();
    if (!untyped) return nullptr;
    ddsi_serdata_init(&untyped->base, d->type, SDK_KEY);
    untyped->base.type = nullptr;
    return &untyped->base;
}

bool UntypedToSample(const ddsi_sertype*, const ddsi_serdata*, void*, void**, void*) { return false; }

void Free(ddsi_serdata* d) { delete reinterpret_cast<RawSerdata*>(d); }

size_t Print(const ddsi_sertype*, const ddsi_serdata* d, char* buf, size_t size) {
    return static_cast<size_t>(std::snprintf(buf, size, "(%zu CDR bytes)", AsRaw(d)->bytes.size()));
}

void GetKeyhash(const ddsi_serdata*, ddsi_keyhash* buf, bool) { std::memset(buf, 0, sizeof *buf); }

const ddsi_serdata_ops kSerdataOps = {
    EqualKey,   Size,     FromSer,   FromSerIov,      FromKeyhash, FromSample, ToSer,      ToSerRef,
    ToSerUnref, ToSample, ToUntyped, UntypedToSample, Free,        Print,      GetKeyhash,
#ifdef DDS_HAS_SHM
    nullptr,    nullptr,
#endif
};

// --- sertype ---------------------------------------------------------------------------------------------

void FreeType(ddsi_sertype* type) {
    ddsi_sertype_fini(type);
    delete reinterpret_cast<RawSertype*>(type);
}

void ZeroSamples(const ddsi_sertype*, void* samples, size_t count) {
    std::memset(samples, 0, count * sizeof(RawSample));
}

void ReallocSamples(void** ptrs, const ddsi_sertype*, void* old, size_t, size_t count) {
    auto* samples = static_cast<RawSample*>(std::realloc(old, count * sizeof(RawSample)));
    for (size_t i = 0; i < count; ++i) ptrs[i] = samples ? &samples[i] : nullptr;
}

void FreeSamples(const ddsi_sertype*, void** ptrs, size_t, dds_free_op_t op) {
    if ((op & DDS_FREE_ALL_BIT) && ptrs && ptrs[0]) std::free(ptrs[0]);
}

bool EqualType(const ddsi_sertype*, const ddsi_sertype*) { return true; }

uint32_t HashType(const ddsi_sertype*) { return 0; }

size_t SerializedSize(const ddsi_sertype*, const void* sample) {
    return static_cast<const RawSample*>(sample)->size;
}

bool SerializeInto(const ddsi_sertype*, const void* sample, void* dst, size_t dst_size) {
    const auto* raw = static_cast<const RawSample*>(sample);
    if (dst_size < raw->size) return false;
    std::memcpy(dst, raw->data, raw->size);
    return true;
}

const ddsi_sertype_ops kSertypeOps = {
    ddsi_sertype_v0, nullptr, FreeType, ZeroSamples, ReallocSamples, FreeSamples,    EqualType,
    HashType,        nullptr, nullptr,  nullptr,     nullptr,        SerializedSize, SerializeInto,
};

}  // namespace

ddsi_sertype* NewRawCdrType(const std::string& dds_type_name) {
    auto* type = new RawSertype();
    ddsi_sertype_init_flags(&type->base, dds_type_name.c_str(), &kSertypeOps, &kSerdataOps,
                            DDSI_SERTYPE_FLAG_TOPICKIND_NO_KEY);
    return &type->base;
}

ddsi_serdata* NewRawCdrSample(const ddsi_sertype* type, std::string cdr) {
    return Make(type, SDK_DATA, std::move(cdr));
}

}  // namespace rangix_ros2
