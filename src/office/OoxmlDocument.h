#pragma once

#include "office/DocumentModel.h"
#include "office/DocumentTaskTypes.h"

// Lists the translatable text units of a DOCX, XLSX or PPTX file in a fixed
// order with stable keys; the rewrite finds each unit again by its key.
// Static and reentrant; failures come back in the model (ok, error).
class OoxmlDocument
{
public:
    static DocumentModel extract(const DocumentTaskConfig &config);
};
