// What the registry-value targets share: an input that sets, for each value a deliverable reads, the
// value missing or present with any type, size and content, and the oracles over what it set.
//
// The input is a run of records [slot][kind][size][data...]: `slot` (modulo the count) picks the value;
// `kind` bit 7 leaves it missing, bits 0-3 are its type and bits 4-5 the high bits of a 10-bit size; the
// data is the next `size` bytes, the last of them repeated when the input runs out. A later record for the
// same slot wins, and only its value is written. Of the values the previous input set, those the next one
// leaves missing are deleted; the others are set over.
#pragma once

#include <host/registry.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"

namespace regfuzz
{

struct ValueSlot {
    std::u16string key;
    std::u16string name;
};

class ValueSet
{
  public:
    explicit ValueSet(std::vector<ValueSlot> slots) : slots_(std::move(slots)), values_(slots_.size()) {}

    void Apply(const uint8_t* data, size_t size)
    {
        std::vector<std::optional<host::RegistryValue>> previous(slots_.size());
        previous.swap(values_);
        size_t at = 0;
        while (size - at >= 3) {
            size_t slot = data[at] % slots_.size();
            uint8_t kind = data[at + 1];
            size_t length = data[at + 2] | static_cast<size_t>(kind & 0x30) << 4;
            at += 3;
            if ((kind & 0x80) != 0) {
                values_[slot].reset();
                continue;
            }
            host::RegistryValue value;
            value.type = kind & 0x0F;
            size_t taken = std::min(length, size - at);
            value.data.assign(data + at, data + at + taken);
            value.data.resize(length, taken > 0 ? data[at + taken - 1] : 0);
            at += taken;
            values_[slot] = std::move(value);
        }
        // Only what the input leaves in each slot reaches the registry: a value set over, or deleted.
        for (size_t i = 0; i < slots_.size(); i++) {
            if (values_[i].has_value())
                fuzzcheck::Check(host::RegistrySetValue(slots_[i].key, slots_[i].name, values_[i]->type,
                                                        values_[i]->data.data(),
                                                        values_[i]->data.size()) == STATUS_SUCCESS);
            else if (previous[i].has_value())
                host::RegistryDeleteValue(slots_[i].key, slots_[i].name);
        }
    }

    const std::optional<host::RegistryValue>& Value(size_t slot) const { return values_[slot]; }

    // The value as a REG_DWORD of exactly four bytes, the only form a 4-byte reader may take.
    std::optional<ULONG> Dword(size_t slot) const
    {
        const auto& value = values_[slot];
        if (!value || value->type != REG_DWORD || value->data.size() != sizeof(ULONG))
            return std::nullopt;
        ULONG result;
        memcpy(&result, value->data.data(), sizeof(result));
        return result;
    }

    // Four bytes of any type.
    std::optional<ULONG> FourBytes(size_t slot) const
    {
        const auto& value = values_[slot];
        if (!value || value->data.size() != sizeof(ULONG))
            return std::nullopt;
        ULONG result;
        memcpy(&result, value->data.data(), sizeof(result));
        return result;
    }

  private:
    std::vector<ValueSlot> slots_;
    std::vector<std::optional<host::RegistryValue>> values_;
};

} // namespace regfuzz
