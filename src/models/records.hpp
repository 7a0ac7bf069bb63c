// The service's records, whichever database keeps them: one repository per table.
#pragma once

namespace models {

class FileCodesRepo;
class UploadChunkRepo;
class KeyValueRepo;

class Records {
public:
    virtual ~Records() = default;

    virtual FileCodesRepo& Shares() = 0;
    virtual UploadChunkRepo& Chunks() = 0;
    virtual KeyValueRepo& KeyValues() = 0;
};

}  // namespace models
