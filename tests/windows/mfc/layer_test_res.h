// Resource ids of the class-library layer's tests over user32.
#pragma once

#define IDD_LAYER_TEST 200
#define IDD_NO_SUCH_TEMPLATE 299
#define IDS_LAYER_TEST 201
#define IDC_TEST_LIST 1101
#define IDC_TEST_EDIT 1102
#define IDC_TEST_BUTTON 1103
#define IDC_TEST_PROGRESS 1104
#define IDC_TEST_SORTED 1105
