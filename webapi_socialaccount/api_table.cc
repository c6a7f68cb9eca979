extern "C" int GetAPITable_placeholder;
