// The modem object registered with a shared-memory region table whose runtime region is exactly the two
// sets of entries the modem writes, in an allocation of its own so that a read past it is caught.
#pragma once

#include <cstring>
#include <memory>

#include "ccci_md.h"
#include "ccci_md_priv.h"
#include "doubles/fsm_queue.h"

namespace taluvotest
{

class RuntimeArea
{
  public:
    RuntimeArea() : area_(new u8[MD_RUNTIME_AREA_SIZE]())
    {
        md_ = ccci_md_alloc(0);
        if (md_ == nullptr)
            return;
        table_[0] = {MD_SMEM_RUNTIME, 0x20000000ull, area_.get()};
        table_[1] = {MD_SMEM_END, 0, nullptr};
        md_->smem_table = table_;
        ccci_md_register(md_);
    }
    ~RuntimeArea()
    {
        ccci_md_clear_table();
        ccci_md_free(md_);
    }
    RuntimeArea(const RuntimeArea&) = delete;
    RuntimeArea& operator=(const RuntimeArea&) = delete;

    bool Ready() const { return md_ != nullptr; }
    struct ccci_md* Md() const { return md_; }
    // The first (second false) or second set of entries.
    u8* Set(bool second) const { return area_.get() + (second ? MD_RUNTIME_SET_SIZE : 0); }
    u8* Area() const { return area_.get(); }
    void Clear() const { std::memset(area_.get(), 0, MD_RUNTIME_AREA_SIZE); }

  private:
    std::unique_ptr<u8[]> area_;
    struct ccci_md* md_ = nullptr;
    struct md_smem_region table_[2] = {};
};

} // namespace taluvotest
