// Entry point of quaymark.fusion.
#include "../binding/module.hpp"
#include "../boxcode/api.hpp"

namespace {

using namespace quaymark::binding;

bool fusion_body(ModuleBody& body) {
    Ref boxcode = Ref::steal(body.import_sibling("boxcode"));
    if (!boxcode || !quaymark::boxcode::api::init(boxcode.get())) return false;
    return body.add("boxcode", boxcode.release());
}

PyModuleDef fusion_module = {
    PyModuleDef_HEAD_INIT, "fusion", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_fusion() { return create_module(&fusion_module, fusion_body); }
