// Template export and the two-phase template import over HTTP, against the
// private MariaDB and the platform core stand-in.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/platform.hpp"
#include "services/templates/request_template_export.hpp"
#include "standin/standin.hpp"
#include "support/http.hpp"
#include "support/template_env.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
namespace bj = boost::json;

namespace {

// The same text stands in the Content-Type header, in front of each part and in the closing
// delimiter. If they differed, the server would find no parts in the body.
const std::string kBoundary = "vetrikImportBoundary";

// An answer both as received and as parsed. The raw text serves checks that parsing would blur,
// such as escapes and compact form. The accessors return "" when the body is not an object, the
// field is missing or its value is not a string, so code() is "" for an exported file, which has
// no statusCode.
struct Reply {
  long httpStatus = 0;
  std::string raw;
  bj::value body;
  std::map<std::string, std::string> headers;
  std::string code() const {
    const auto* v = body.is_object() ? body.as_object().if_contains("statusCode") : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  std::string message() const {
    const auto* v = body.is_object() ? body.as_object().if_contains("statusMessage") : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
  // Carries the confirm token when the code is CONFIRM. A finished import answers with an empty
  // list as data, which gives "" here.
  std::string dataText() const {
    const auto* v = body.is_object() ? body.as_object().if_contains("data") : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : "";
  }
};

using test::quote;

class TemplateExportTest : public test::TemplateSuite<TemplateExportTest> {
 public:
  static constexpr const char* kSuite = "template_export";

 protected:
  // The order matters: wipe() also empties the role table, so the roles follow it, and
  // clearScripts() would remove the process and node answers if it ran after them. The role GONE,
  // which seed() uses, is left out on purpose, so that imports meet a role unknown here.
  void SetUp() override {
    wipe();
    sql("insert into `role`(id,display_name) values ('MGR','Managers'),('USER','Users'),('SUPER_ADMIN','Admins')");
    env->core().clearScripts();
    usable({{"P-new", "K-new", "Deploy"}});
    nodes("P-new", {test::node("N1", "D1-new", "1"), test::node("N2", "D2-new", "2")});
    services::setImportClock({});
  }
  // A test may install a clock that refers to its own local variables. It has to be taken out
  // before the next test, or the server would read variables that no longer exist.
  void TearDown() override { services::setImportClock({}); }

  // --- setting --------------------------------------------------------------------

  static void sql(const std::string& text) { env->sql(text); }
  static std::vector<std::map<std::string, std::string>> rows(const std::string& query) { return env->rows(query); }
  static int64_t count(const std::string& query) { return env->count(query); }
  // The text "<no row>" keeps a missing row apart from a column that is empty. The column must be
  // part of the query, as at() throws otherwise.
  static std::string cell(const std::string& query, const std::string& column) {
    auto r = rows(query);
    return r.empty() ? std::string("<no row>") : r.front().at(column);
  }
  static void wipe() {
    for (const char* t : {"request_template_group", "request_template", "request_template_role", "form_template",
                          "form_item_template", "task_template", "task_template_role", "`role`", "request", "form",
                          "form_item", "task", "operation_log"}) {
      sql(std::string("delete from ") + t);
    }
  }

  struct Def {
    std::string id, key, name;
  };
  // Sets the processes that the platform core reports as usable, replacing an earlier answer,
  // including a scripted error. An empty list means that no process can be bound.
  static void usable(const std::vector<Def>& defs) {
    std::vector<models::ProcAllDefObj> list;
    for (const auto& d : defs) list.push_back({d.id, d.key, d.name, "deployed", "", ""});
    env->scriptUsableDefinitions(list);
  }
  // The nodes are scripted for one process id. A test that makes an import bind to another process
  // must script that process as well, as the one with P-c does.
  static void nodes(const std::string& procDefId, const std::vector<models::ProcNodeObj>& list) {
    env->scriptNodes(procDefId, list);
  }

  // A template with its group, three role rows (one of a role the local
  // table lacks), a request form and two task forms with items, and two task
  // templates with a role each. Ids begin with the template id.
  static void seed(const std::string& id, const std::string& status = "created", int delFlag = 0,
                   const std::string& name = "Deploy app") {
    // For the id tpl1 this gives the group tpl1-g, the request form tpl1-f0, the task forms
    // tpl1-f1 and tpl1-f2, and the task templates tpl1-t1 and tpl1-t2. dropTemplate() and
    // snapshot() find rows by this prefix, so a new kind of row must follow the same pattern.
    std::string g = id + "-g", f0 = id + "-f0", f1 = id + "-f1", f2 = id + "-f2", t1 = id + "-t1", t2 = id + "-t2";
    sql("insert into request_template_group(id,name,description,manage_role,created_by,created_time,updated_by,"
        "updated_time) values (" + quote(g) + ",'Ops','group of ops','MGR','alice','2024-01-01 10:00:00','alice',"
        "'2024-01-01 10:00:00')");
    // The process id P-old and key K-old differ from the P-new and K-new that SetUp scripts, while
    // the process name Deploy is the same. An import finds its local process by that name, and the
    // different ids make the new binding visible. The markup characters in the description serve
    // the escaping check of the export.
    sql("insert into request_template(id,`group`,name,description,form_template,tags,status,record_id,`version`,"
        "confirm_time,package_name,entity_name,proc_def_key,proc_def_id,proc_def_name,created_by,created_time,"
        "updated_by,updated_time,entity_attrs,expire_day,handler,del_flag) values (" +
        quote(id) + "," + quote(g) + "," + quote(name) + ",'a <b> & c'," + quote(f0) + ",'ops'," + quote(status) +
        ",'parent-1','v2','2024-01-02 09:00:00','halvic','app','K-old','P-old','Deploy','alice',"
        "'2024-01-01 10:00:00','bob','2024-01-03 11:00:00','[{\"id\":\"halvic:app:name\"}]',3,'hd'," +
        std::to_string(delFlag) + ")");
    // A role row's id is built as owner, role and type joined by double underscores, for example
    // tpl1__MGR__MGMT. The import tests expect the same form in the rows it writes.
    sql("insert into request_template_role(id,request_template,`role`,role_type) values (" + quote(id + "__MGR__MGMT") +
        "," + quote(id) + ",'MGR','MGMT'),(" + quote(id + "__USER__USE") + "," + quote(id) + ",'USER','USE'),(" +
        quote(id + "__GONE__USE") + "," + quote(id) + ",'GONE','USE')");
    for (const auto& f : {f0, f1, f2}) {
      sql("insert into form_template(id,name,description,created_by,created_time,updated_by,updated_time) values (" +
          quote(f) + "," + quote("form " + f) + ",'d','alice','2024-01-01 10:00:00','alice','2024-01-01 10:00:00')");
    }
    // The item of the first task form has NULL as its regular, to show how the export writes a
    // NULL.
    sql("insert into form_item_template(id,form_template,name,description,item_group,item_group_name,default_value,"
        "sort,package_name,entity,attr_def_id,attr_def_name,attr_def_data_type,element_type,title,width,"
        "ref_package_name,ref_entity,data_options,required,regular,is_edit,is_view,is_output,in_display_name,"
        "is_ref_inside,multiple) values (" +
        quote(f0 + "-i1") + "," + quote(f0) +
        ",'name','d','app','App','x',1,'halvic','app','a1','name','str','text','Name',24,'','','','yes','^a',"
        "'yes','yes','no','yes','no','N'),(" +
        quote(f1 + "-i1") + "," + quote(f1) +
        ",'ok','d','approve','Approve','',2,'','','','','','select','OK',12,'','','[\"y\",\"n\"]','no',NULL,"
        "'yes','yes','yes','no','no','N')");
    // Just three columns are set, so the export also meets an item whose other columns hold
    // whatever the table gives them.
    sql("insert into form_item_template(id,form_template,name) values (" + quote(f2 + "-i1") + "," + quote(f2) + ",'note')");
    // The node ids N1 and N2 match the nodes SetUp scripts, but the node definition ids are old.
    // An import looks a node up by its id and takes over the new definition id, D1-old becoming
    // D1-new.
    sql("insert into task_template(id,name,description,form_template,request_template,node_id,node_def_id,node_name,"
        "expire_day,handler,created_by,created_time,updated_by,updated_time) values (" +
        quote(t1) + ",'Check','d'," + quote(f1) + "," + quote(id) + ",'N1','D1-old','node N1',2,'h1','alice',"
        "'2024-01-01 10:00:00','alice','2024-01-01 10:00:00'),(" +
        quote(t2) + ",'Run','d'," + quote(f2) + "," + quote(id) + ",'N2','D2-old','node N2',1,'h2','alice',"
        "'2024-01-01 10:00:00','alice','2024-01-01 10:00:00')");
    // The second task template has GONE as its single role, so it ends up without a role where
    // GONE is unknown.
    sql("insert into task_template_role(id,task_template,`role`,role_type) values (" + quote(t1 + "__USER__USE") + "," +
        quote(t1) + ",'USER','USE'),(" + quote(t2 + "__GONE__USE") + "," + quote(t2) + ",'GONE','USE')");
  }

  // --- calls ----------------------------------------------------------------------

  static std::string token(const std::string& user = "alice", const std::vector<std::string>& roles = {"MGR"}) {
    // The default caller holds MGR, the manage role of a seeded template, so calls without an
    // explicit token pass the permission checks.
    return env->token(user, roles);
  }

  static Reply call(const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers) {
    auto answer = test::httpCall(method, env->apiUrl(path), body, headers);
    // A transport error throws, because there is no answer to check. An HTTP error status is an
    // ordinary Reply, which the tests inspect.
    if (!answer.error.empty()) throw std::runtime_error(path + ": " + answer.error);
    Reply r;
    r.httpStatus = answer.status;
    r.raw = answer.body;
    r.headers = answer.headers;
    boost::system::error_code ec;
    r.body = bj::parse(answer.body, ec);
    // A body that is not JSON becomes null, and code() and message() then return "".
    if (ec) r.body = nullptr;
    return r;
  }

  static Reply exportFile(const std::string& id, const std::string& tok = token()) {
    return call("GET", "/request-template/export/" + id, "", {"Authorization: " + tok});
  }

  // The part of an import file, delimiter in front, without the closing delimiter.
  static std::string filePart(const std::string& content, const std::string& field = "file") {
    // The empty line ends the part's headers. The final line break belongs to the delimiter that
    // follows and not to the content, so a file of exactly 10485760 bytes still counts as that
    // size.
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"rt.json\"\r\nContent-Type: application/json\r\n\r\n" + content + "\r\n";
  }

  // Sends a body as it stands. The caller supplies the closing delimiter, which lets a test place
  // extra parts before or after the file.
  static Reply uploadBody(const std::string& body, const std::string& tok = token()) {
    return call("POST", "/request-template/import", body,
                {"Authorization: " + tok, "Content-Type: multipart/form-data; boundary=" + kBoundary});
  }

  // Wraps the content as the body's single part. A field name other than "file" gives an upload in
  // which the server finds no file.
  static Reply upload(const std::string& content, const std::string& tok = token(), const std::string& field = "file") {
    return uploadBody(filePart(content, field) + "--" + kBoundary + "--\r\n", tok);
  }

  static Reply confirm(const std::string& confirmToken, const std::string& tok = token()) {
    return call("POST", "/request-template/import-confirm/" + confirmToken, "", {"Authorization: " + tok});
  }

  // The export of a seeded template as parsed JSON.
  static bj::object exported(const std::string& id) {
    auto r = exportFile(id);
    EXPECT_EQ(r.httpStatus, 200) << r.raw;
    // An error answer is a JSON object too, so the presence of statusCode is what tells it from an
    // exported file. The empty object returned then makes the caller's next access to a section
    // fail.
    if (!r.body.is_object() || r.body.as_object().contains("statusCode")) {
      ADD_FAILURE() << "export failed: " << r.raw;
      return {};
    }
    return r.body.as_object();
  }

  // Removes the rows of a seeded template (their ids begin with its id) and leaves its group.
  static void dropTemplate(const std::string& id) {
    // The dash in the patterns separates templates: tpl1-% matches tpl1-f0 but neither tpl2-f0 nor
    // tpl10-f0. The template's role rows have no dash after the id, so they are found by their
    // owner column.
    sql("delete from request_template where id=" + quote(id));
    sql("delete from request_template_role where request_template=" + quote(id));
    sql("delete from task_template where id like " + quote(id + "-%"));
    sql("delete from task_template_role where task_template like " + quote(id + "-%"));
    sql("delete from form_template where id like " + quote(id + "-%"));
    sql("delete from form_item_template where id like " + quote(id + "-%"));
  }

  // Every row that belongs to a template, as text, to see that nothing changed.
  static std::string snapshot(const std::string& id) {
    std::string out;
    // Sorting by id, and the column order of the map, give equal data equal text, so a plain
    // string comparison shows a changed, added or removed row.
    for (const auto& query : {
             "select * from request_template where id=" + quote(id),
             "select * from request_template_role where request_template=" + quote(id) + " order by id",
             "select * from task_template where request_template=" + quote(id) + " order by id",
             "select * from task_template_role where task_template like " + quote(id + "-%") + " order by id",
             "select * from form_template where id like " + quote(id + "-%") + " order by id",
             "select * from form_item_template where id like " + quote(id + "-%") + " order by id",
             "select * from request_template_group where id=" + quote(id + "-g"),
         }) {
      for (const auto& row : rows(query)) {
        for (const auto& [k, v] : row) out += k + "=" + v + ";";
        out += "\n";
      }
    }
    return out;
  }

};

// Boost.JSON objects keep the order in which keys were parsed, so the result shows the key order
// of the exported text.
std::vector<std::string> keysOf(const bj::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The comparison includes the end of the text, so a trailing comma yields a last empty piece and
  // an empty text yields one empty piece. For "a,b" the pieces start at 0 and 2; start then
  // becomes 4, past the size of 3, and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// --- export --------------------------------------------------------------------------------

TEST_F(TemplateExportTest, ExportNamesTheFileAndWritesKeysInRecordOrder) {
  seed("tpl1");
  auto r = exportFile("tpl1");
  ASSERT_EQ(r.httpStatus, 200) << r.raw;
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  // The name holds the template id and a time of 14 digits, beginning with 20 for the century.
  EXPECT_TRUE(std::regex_match(r.headers["content-disposition"],
                               std::regex("attachment; filename=rt_tpl1_20[0-9]{12}\\.json")))
      << r.headers["content-disposition"];
  // Line breaks inside strings are escaped in JSON, so a raw one could come only from formatted
  // output.
  EXPECT_EQ(r.raw.find('\n'), std::string::npos) << "compact JSON";
  // Looked up in the raw text, because parsing would turn the escapes back into the plain
  // characters of the seeded description.
  EXPECT_NE(r.raw.find("a \\u003cb\\u003e \\u0026 c"), std::string::npos);

  const auto& file = r.body.as_object();
  // The expected lists below are part of the file format: a field that is added, renamed or moved
  // in an exported record fails here.
  EXPECT_EQ(keysOf(r.body), split("requestTemplate,formTemplate,formItemTemplate,requestTemplateRole,taskTemplate,"
                                  "taskTemplateRole,requestTemplateGroup"));
  EXPECT_EQ(keysOf(file.at("requestTemplate")),
            split("id,group,name,description,formTemplate,tags,status,recordId,version,confirmTime,packageName,"
                  "entityName,procDefKey,procDefId,procDefName,createdBy,createdTime,updatedBy,updatedTime,"
                  "entityAttrs,expireDay,handler,delFlag"));
  EXPECT_EQ(keysOf(file.at("formTemplate").as_array().at(0)),
            split("id,name,description,createdBy,createdTime,updatedBy,updatedTime,delFlag"));
  EXPECT_EQ(keysOf(file.at("formItemTemplate").as_array().at(0)),
            split("id,name,description,itemGroup,itemGroupName,formTemplate,defaultValue,sort,packageName,entity,"
                  "attrDefId,attrDefName,attrDefDataType,elementType,title,width,refPackageName,refEntity,"
                  "dataOptions,required,regular,isEdit,isView,isOutput,inDisplayName,isRefInside,multiple,"
                  "selectList"));
  EXPECT_EQ(keysOf(file.at("requestTemplateRole").as_array().at(0)), split("id,requestTemplate,role,roleType"));
  EXPECT_EQ(keysOf(file.at("taskTemplate").as_array().at(0)),
            split("id,name,description,formTemplate,requestTemplate,nodeId,nodeDefId,nodeName,expireDay,handler,"
                  "createdBy,createdTime,updatedBy,updatedTime,delFlag"));
  EXPECT_EQ(keysOf(file.at("taskTemplateRole").as_array().at(0)), split("id,taskTemplate,role,roleType"));
  EXPECT_EQ(keysOf(file.at("requestTemplateGroup")),
            split("id,name,description,manageRole,manageRoleObj,createdBy,createdTime,updatedBy,updatedTime,delFlag"));

  // Counts, integers as numbers, NULL as empty text, selectList null.
  EXPECT_EQ(file.at("formTemplate").as_array().size(), 3u);
  EXPECT_EQ(file.at("formItemTemplate").as_array().size(), 3u);
  EXPECT_EQ(file.at("requestTemplateRole").as_array().size(), 3u);
  EXPECT_EQ(file.at("taskTemplate").as_array().size(), 2u);
  EXPECT_EQ(file.at("taskTemplateRole").as_array().size(), 2u);
  EXPECT_EQ(file.at("requestTemplate").at("expireDay"), bj::value(3));
  EXPECT_EQ(file.at("requestTemplateGroup").at("name"), bj::value("Ops"));
  // Items are picked by id, so the check does not depend on row order. The regular of tpl1-f1-i1
  // is stored as NULL and must come out as empty text, not as null, while selectList is null
  // throughout.
  for (const auto& item : file.at("formItemTemplate").as_array()) {
    EXPECT_TRUE(item.at("selectList").is_null());
    if (item.at("id") == bj::value("tpl1-f1-i1")) EXPECT_EQ(item.at("regular"), bj::value(""));
    if (item.at("id") == bj::value("tpl1-f2-i1")) EXPECT_EQ(item.at("title"), bj::value(""));
  }
}

TEST_F(TemplateExportTest, ExportOfABareTemplateHasEmptyListsAndAnEmptyGroup) {
  sql("insert into request_template(id,`group`,name) values ('bare','no-such-group','Bare')");
  // The role row is what lets the default caller export the template. Without it the answer would
  // be the permission refusal.
  sql("insert into request_template_role(id,request_template,`role`,role_type) values "
      "('bare__MGR__MGMT','bare','MGR','MGMT')");
  auto file = exported("bare");
  for (const char* list : {"formTemplate", "formItemTemplate", "taskTemplate", "taskTemplateRole"}) {
    EXPECT_TRUE(file.at(list).is_array() && file.at(list).as_array().empty()) << list;
  }
  // The group id names no stored group. The export still writes a group object with empty fields,
  // including the nested role object, so the file keeps its shape.
  const auto& group = file.at("requestTemplateGroup").as_object();
  EXPECT_EQ(group.at("id"), bj::value(""));
  EXPECT_EQ(group.at("delFlag"), bj::value(0));
  EXPECT_EQ(group.at("manageRoleObj").at("id"), bj::value(""));
}

TEST_F(TemplateExportTest, ExportNeedsAManageRoleOfTheTemplate) {
  seed("tpl1");
  struct Case {
    const char* what;
    std::string id;
    std::vector<std::string> roles;
  };
  // The seeded template grants USER the USE type, which is not enough to export. An unknown id
  // gets the same refusal as a missing role, so the answer does not tell the two apart.
  for (const auto& c : std::vector<Case>{{"use role only", "tpl1", {"USER"}},
                                         {"no roles", "tpl1", {}},
                                         {"unknown template", "nothing", {"MGR"}}}) {
    auto r = exportFile(c.id, token("bob", c.roles));
    EXPECT_EQ(r.code(), "DATA_PERMISSION_ERROR") << c.what << ": " << r.raw;
    EXPECT_EQ(r.message(), "Row data permission deny ") << c.what;
    // No file name header means that the refusal was not sent as a download.
    EXPECT_TRUE(r.headers["content-disposition"].empty()) << c.what;
  }
}

TEST_F(TemplateExportTest, ExportFileNameKeepsOnlyHeaderSafeCharacters) {
  // The id holds a quote, a semicolon and a line break followed by what looks like another header.
  // Written unchanged into the file name, it would end the Content-Disposition header and start a
  // Set-Cookie header.
  const std::string id = "x\";\r\nSet-Cookie: a=b";
  sql("insert into request_template(id,name) values (" + quote(id) + ",'odd')");
  sql("insert into request_template_role(id,request_template,`role`,role_type) values (" + quote(id + "__MGR__MGMT") +
      "," + quote(id) + ",'MGR','MGMT')");
  auto r = exportFile("x%22%3B%0D%0ASet-Cookie%3A%20a%3Db");
  ASSERT_EQ(r.httpStatus, 200) << r.raw;
  EXPECT_TRUE(r.headers["set-cookie"].empty());
  // The quote, the semicolon, the carriage return and the line feed become four underscores. The
  // colon and the blank give two more and the equals sign one, while letters and the dash stay.
  // The result is x____Set-Cookie__a_b, followed by the time.
  EXPECT_TRUE(std::regex_match(r.headers["content-disposition"],
                               std::regex("attachment; filename=rt_x____Set-Cookie__a_b_[0-9]{14}\\.json")))
      << r.headers["content-disposition"];
  // The replacement applies to the file name alone; the id inside the file is unchanged.
  EXPECT_EQ(r.body.at("requestTemplate").at("id"), bj::value(id));
}

TEST_F(TemplateExportTest, ExportReportsAFailedReadInsteadOfLeavingRowsOut) {
  seed("tpl1");
  // With the table out of reach, one of the export's reads fails. The answer must be an error
  // naming the table, because a file without those rows would look complete.
  sql("rename table task_template_role to task_template_role_away");
  auto r = exportFile("tpl1");
  // Renamed back before the checks, since the tables are shared with the tests that follow.
  sql("rename table task_template_role_away to task_template_role");
  EXPECT_EQ(r.code(), "SERVER_HANDLE_ERROR") << r.raw;
  EXPECT_NE(r.message().find("task_template_role"), std::string::npos) << r.message();
}

// --- one-phase import ----------------------------------------------------------------------

TEST_F(TemplateExportTest, ImportIntoAnEmptyDatabaseKeepsTheFileIdsAndBindsToTheLocalCore) {
  // Status confirm and delete flag 2 are values that an import must not take over from the file.
  seed("tpl1", "confirm", 2);
  std::string file = exportFile("tpl1").raw;
  wipe();
  sql("insert into `role`(id,display_name) values ('USER','Users')");

  // Carol has no manage role of the template. With nothing stored under that id there is nothing
  // to replace, so she may import it and no confirmation is asked for.
  auto r = upload(file, token("carol", {"OPS"}));
  ASSERT_EQ(r.httpStatus, 200) << r.raw;
  EXPECT_EQ(r.raw, "{\"statusCode\":\"OK\",\"data\":[]}");

  auto tpl = rows("select * from request_template where id='tpl1'");
  ASSERT_EQ(tpl.size(), 1u);
  // The import starts a template afresh: status created, no confirm time and no delete flag. The
  // process comes from the local core and the user from the caller, while the record id and
  // version stay as in the file.
  EXPECT_EQ(tpl[0]["status"], "created");
  EXPECT_EQ(tpl[0]["confirm_time"], "");
  EXPECT_EQ(tpl[0]["del_flag"], "0");
  EXPECT_EQ(tpl[0]["proc_def_id"], "P-new");
  EXPECT_EQ(tpl[0]["proc_def_key"], "K-new");
  EXPECT_EQ(tpl[0]["record_id"], "parent-1");
  EXPECT_EQ(tpl[0]["version"], "v2");
  EXPECT_EQ(tpl[0]["created_by"], "carol");
  EXPECT_EQ(tpl[0]["updated_by"], "carol");
  EXPECT_EQ(tpl[0]["created_time"], tpl[0]["updated_time"]);
  EXPECT_EQ(tpl[0]["form_template"], "tpl1-f0");
  EXPECT_EQ(tpl[0]["entity_attrs"], "[{\"id\":\"halvic:app:name\"}]");

  // The nodes are matched by node id, N1 and N2, and receive the definition ids of the local
  // process.
  EXPECT_EQ(cell("select node_def_id from task_template where id='tpl1-t1'", "node_def_id"), "D1-new");
  EXPECT_EQ(cell("select node_def_id from task_template where id='tpl1-t2'", "node_def_id"), "D2-new");
  EXPECT_EQ(count("select id from form_template where id like 'tpl1-f%' and created_by='carol'"), 3);
  EXPECT_EQ(count("select id from form_item_template where id like 'tpl1-f%'"), 3);
  EXPECT_EQ(cell("select regular from form_item_template where id='tpl1-f0-i1'", "regular"), "^a");

  // MGR and GONE are not local roles: the template keeps its USE row and
  // gets no fallback; the task template with GONE keeps no role.
  auto roles = rows("select id,`role`,role_type from request_template_role order by id");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["id"], "tpl1__USER__USE");
  auto taskRoles = rows("select id from task_template_role order by id");
  ASSERT_EQ(taskRoles.size(), 1u);
  EXPECT_EQ(taskRoles[0]["id"], "tpl1-t1__USER__USE");

  // The group is new here; its manage role MGR is unknown, so SUPER_ADMIN manages it.
  auto group = rows("select * from request_template_group");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0]["id"], "tpl1-g");
  EXPECT_EQ(group[0]["name"], "Ops");
  EXPECT_EQ(group[0]["manage_role"], "SUPER_ADMIN");
  EXPECT_EQ(group[0]["created_by"], "carol");
}

TEST_F(TemplateExportTest, ImportWithoutKnownRolesGetsOneSuperAdminRow) {
  seed("tpl1");
  std::string file = exportFile("tpl1").raw;
  wipe();
  // wipe() also emptied the role table, so none of the file's roles is known. The template then
  // gets one SUPER_ADMIN manage row, written although that role is not in the table either, and
  // the task templates get no substitute.
  ASSERT_EQ(upload(file).code(), "OK");
  auto roles = rows("select * from request_template_role");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["id"], "tpl1__SUPER_ADMIN__MGMT");
  EXPECT_EQ(roles[0]["request_template"], "tpl1");
  EXPECT_EQ(roles[0]["role"], "SUPER_ADMIN");
  EXPECT_EQ(roles[0]["role_type"], "MGMT");
  EXPECT_EQ(count("select * from task_template_role"), 0);
}

TEST_F(TemplateExportTest, ImportLeavesAStoredGroupAndSkipsAnEmptyGroupId) {
  seed("tpl1");
  auto file = exported("tpl1");
  // The template goes and its group stays, so the upload is a plain import that meets a stored
  // group.
  sql("delete from request_template");
  sql("delete from request_template_role");
  sql("delete from task_template");
  sql("delete from task_template_role");
  sql("delete from form_template");
  sql("delete from form_item_template");
  sql("update request_template_group set name='Local name',manage_role='USER'");
  // The file and the database now disagree on the group's name, and the stored one has to win.
  file["requestTemplateGroup"].as_object()["name"] = "File name";
  ASSERT_EQ(upload(bj::serialize(file)).code(), "OK");
  auto group = rows("select * from request_template_group");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0]["name"], "Local name");
  EXPECT_EQ(group[0]["manage_role"], "USER");

  wipe();
  // Second half: with an empty group id the import writes no group row, and the template keeps an
  // empty group.
  file["requestTemplate"].as_object()["group"] = "";
  file["requestTemplateGroup"].as_object()["id"] = "";
  ASSERT_EQ(upload(bj::serialize(file)).code(), "OK");
  EXPECT_EQ(count("select * from request_template_group"), 0);
  EXPECT_EQ(cell("select `group` from request_template where id='tpl1'", "group"), "");
}

TEST_F(TemplateExportTest, ImportGroupIsWrittenUnderTheIdTheTemplateNames) {
  seed("tpl1");
  auto file = exported("tpl1");
  wipe();
  // The template still names tpl1-g. The group is stored under that id with the data of the file's
  // group, so the template's reference holds.
  file["requestTemplateGroup"].as_object()["id"] = "some-other-group";
  ASSERT_EQ(upload(bj::serialize(file)).code(), "OK");
  auto group = rows("select id,name from request_template_group");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0]["id"], "tpl1-g");
  EXPECT_EQ(group[0]["name"], "Ops");
}

TEST_F(TemplateExportTest, ImportRefusesFilesItCannotBind) {
  seed("tpl1");
  auto base = exported("tpl1");
  // A case edits the file, the platform core's answers or both through change and core. The
  // message is compared in full, including its trailing blank.
  struct Case {
    const char* what;
    std::function<void(bj::object&)> change;
    std::function<void()> core;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty template id", [](bj::object& f) { f["requestTemplate"].as_object()["id"] = ""; }, [] {},
       "RequestTemplate id illegal "},
      {"no usable process of that name", [](bj::object&) {}, [] { usable({{"P-x", "K-x", "Other"}}); },
       "Reqeust process:Deploy can not find! "},
      {"process list not OK", [](bj::object&) {},
       [] {
         // The text that the platform core gives with its error is repeated at the end of the
         // import's message.
         env->core().on("GET", "/platform/v1/process/definitions",
                  standin::jsonAnswer(models::ProcAllQueryResponse{"ERROR", "no access", std::nullopt}));
       },
       "Get core process list fail,no access "},
      {"node not a template node", [](bj::object&) {},
       [] { nodes("P-new", {test::node("N1", "D1-new", "1"), test::node("N2", "D2-new", "2", "subProcess", "sutn")}); },
       "Node:node N2 can not find in exist process:Deploy "},
      {"node read fails", [](bj::object&) {},
       [] {
         // A failed read of the nodes is reported like a missing node, naming the first one looked
         // up, N1.
         env->core().on("GET", "/platform/v1/public/process/definitions/P-new/tasknodes",
                  standin::jsonAnswer(models::ProcNodeQueryResponse{"ERROR", "gone", std::nullopt}));
       },
       "Node:node N1 can not find in exist process:Deploy "},
  };
  for (const auto& c : cases) {
    wipe();
    // The good answers are set again for each case before core() spoils one of them. Otherwise the
    // failure of one case would leak into the next.
    usable({{"P-new", "K-new", "Deploy"}});
    nodes("P-new", {test::node("N1", "D1-new", "1"), test::node("N2", "D2-new", "2")});
    c.core();
    bj::object file = base;
    c.change(file);
    auto r = upload(bj::serialize(file));
    EXPECT_EQ(r.code(), "SERVER_HANDLE_ERROR") << c.what << ": " << r.raw;
    EXPECT_EQ(r.message(), c.message) << c.what;
    // A refused file leaves neither a template nor forms behind.
    EXPECT_EQ(count("select id from request_template"), 0) << c.what;
    EXPECT_EQ(count("select id from form_template"), 0) << c.what;
  }
}

// A form id that the file does not hold is imported as it is unless another
// template's stored form has that id; confirming then asks for a request form.
TEST_F(TemplateExportTest, ImportKeepsFormIdsThatNameNoStoredForm) {
  seed("victim");
  seed("tpl1");
  auto base = exported("tpl1");
  // The file without one of its forms (and that form's items).
  auto without = [](bj::object& f, const std::string& formId) {
    // The items go with their form, so that the missing form is the one thing a case varies.
    auto& forms = f["formTemplate"].as_array();
    forms.erase(std::remove_if(forms.begin(), forms.end(),
                               [&](const bj::value& v) { return v.at("id") == bj::value(formId); }),
                forms.end());
    auto& items = f["formItemTemplate"].as_array();
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const bj::value& v) { return v.at("formTemplate") == bj::value(formId); }),
                items.end());
  };
  // The explicit return type matters: without it the lambda would return a copy, and the edits
  // made by a case would be lost.
  auto task = [](bj::object& f, size_t i) -> bj::object& { return f["taskTemplate"].as_array()[i].as_object(); };
  struct Case {
    const char* what;
    std::function<void(bj::object&)> change;
    std::string templateForm;  // the imported template's form id, "" when refused
    std::string taskForm;      // the form id of tpl1-t1 after the import
    std::string message;       // the refusal
  };
  const std::vector<Case> cases = {
      {"request form in neither the file nor the database", [&](bj::object& f) { without(f, "tpl1-f0"); },
       "tpl1-f0", "tpl1-f1", ""},
      {"request form of another id in neither",
       [&](bj::object& f) {
         without(f, "tpl1-f0");
         f["requestTemplate"].as_object()["formTemplate"] = "lost-form";
       },
       "lost-form", "tpl1-f1", ""},
      {"task form in neither", [&](bj::object& f) { without(f, "tpl1-f1"); }, "tpl1-f0", "tpl1-f1", ""},
      {"request form stored for another template",
       [&](bj::object& f) {
         without(f, "tpl1-f0");
         f["requestTemplate"].as_object()["formTemplate"] = "victim-f0";
       },
       "", "", "Import requestTemplate:tpl1 names formTemplate:victim-f0 outside the file "},
      {"task form stored for another template's task template",
       [&](bj::object& f) {
         without(f, "tpl1-f1");
         task(f, 0)["formTemplate"] = "victim-f1";
       },
       "", "", "Import taskTemplate:tpl1-t1 names formTemplate:victim-f1 outside the file "},
      {"request form stored as another template's task form",
       [&](bj::object& f) {
         without(f, "tpl1-f0");
         f["requestTemplate"].as_object()["formTemplate"] = "victim-f2";
       },
       "", "", "Import requestTemplate:tpl1 names formTemplate:victim-f2 outside the file "},
  };
  const std::string victim = snapshot("victim");
  for (const auto& c : cases) {
    // Without this the previous case's template would still be stored, and the upload would ask
    // for a confirmation instead of importing.
    dropTemplate("tpl1");
    bj::object file = base;
    c.change(file);
    auto r = upload(bj::serialize(file));
    EXPECT_EQ(snapshot("victim"), victim) << c.what;
    // An empty templateForm marks a case that must be refused. The victim's rows were compared
    // just above, for both outcomes.
    if (c.templateForm.empty()) {
      EXPECT_EQ(r.code(), "SERVER_HANDLE_ERROR") << c.what << ": " << r.raw;
      EXPECT_EQ(r.message(), c.message) << c.what;
      EXPECT_EQ(count("select id from request_template where id='tpl1'"), 0) << c.what;
      EXPECT_EQ(count("select id from form_template where id like 'tpl1-%'"), 0) << c.what;
      continue;
    }
    ASSERT_EQ(r.raw, "{\"statusCode\":\"OK\",\"data\":[]}") << c.what;
    EXPECT_EQ(cell("select form_template from request_template where id='tpl1'", "form_template"), c.templateForm)
        << c.what;
    EXPECT_EQ(cell("select form_template from task_template where id='tpl1-t1'", "form_template"), c.taskForm)
        << c.what;
    // Just the forms the file holds are stored; the import makes up no row for an id that names no
    // form.
    EXPECT_EQ(count("select id from form_template where id like 'tpl1-%'"),
              static_cast<int64_t>(file["formTemplate"].as_array().size()))
        << c.what;
    // Applies to the cases whose request form is missing, tpl1-f0 or lost-form. The import
    // accepted them, but the template cannot be confirmed and stays in status created. A missing
    // task form does not come here.
    if (count("select id from form_template where id=" + quote(c.templateForm)) == 0) {
      auto confirmed = call("POST", "/request-template/confirm/tpl1", "", {"Authorization: " + token()});
      EXPECT_EQ(confirmed.message(), "Please config request template form ") << c.what;
      EXPECT_EQ(cell("select status from request_template where id='tpl1'", "status"), "created") << c.what;
    }
  }
}

TEST_F(TemplateExportTest, ImportBindsTheLastUsableProcessOfTheName) {
  seed("tpl1");
  std::string file = exportFile("tpl1").raw;
  wipe();
  // P-a and P-c have the exact name and P-b has a trailing blank. The later match, P-c, is bound,
  // so the nodes are scripted for P-c and the task templates must take their definition ids from
  // there.
  usable({{"P-a", "K-a", "Deploy"}, {"P-b", "K-b", "Deploy "}, {"P-c", "K-c", "Deploy"}});
  nodes("P-c", {test::node("N1", "D1-c", "1"), test::node("N2", "D2-c", "2")});
  ASSERT_EQ(upload(file).code(), "OK");
  EXPECT_EQ(cell("select proc_def_id from request_template where id='tpl1'", "proc_def_id"), "P-c");
  EXPECT_EQ(cell("select proc_def_key from request_template where id='tpl1'", "proc_def_key"), "K-c");
  EXPECT_EQ(cell("select node_def_id from task_template where id='tpl1-t2'", "node_def_id"), "D2-c");
}

TEST_F(TemplateExportTest, ImportAnswersUnreadableFilesWithStatus500) {
  struct Case {
    const char* what;
    std::string content;
    std::string field;
    std::string prefix;
  };
  // The wrong type case is well-formed JSON with a text where a number belongs, and it is refused
  // like broken JSON. The too large case is one byte over the limit of 10 * 1024 * 1024 = 10485760
  // bytes.
  const std::vector<Case> cases = {
      {"no file part", "{}", "other", "Http read upload file fail:"},
      {"not JSON", "{\"requestTemplate\":", "file", "Json unmarshal fail error:"},
      {"wrong type", "{\"requestTemplate\":{\"expireDay\":\"3\"}}", "file", "Json unmarshal fail error:"},
      {"too large", std::string(10485761, ' '), "file", "File too large "},
  };
  for (const auto& c : cases) {
    auto r = upload(c.content, token(), c.field);
    EXPECT_EQ(r.httpStatus, 500) << c.what;
    EXPECT_EQ(r.code(), "PARAM_HANDLE_ERROR") << c.what << ": " << r.raw.substr(0, 200);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test. The rest of the message is detail that is not fixed here.
    EXPECT_EQ(r.message().rfind(c.prefix, 0), 0u) << c.what << ": " << r.message();
    ASSERT_TRUE(r.body.is_object()) << c.what;
    EXPECT_TRUE(r.body.as_object().at("data").is_null()) << c.what;
  }
  // Exactly 10 MiB passes the size check (and then fails as JSON).
  auto r = upload(std::string(10485760, ' '));
  EXPECT_EQ(r.message().rfind("Json unmarshal fail error:", 0), 0u) << r.message();
}

TEST_F(TemplateExportTest, ImportTakesABodyOfAtMostAThousandParts) {
  seed("tpl1");
  const std::string file = exportFile("tpl1").raw;
  const std::string empty = "--" + kBoundary + "\r\n\r\n\r\n";  // a part without headers or data
  auto repeat = [](const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  struct Case {
    const char* what;
    size_t before, after;  // empty parts around the file
    bool taken;
  };
  // The file counts as a part: with 999 empty ones the body has 1000 and is taken, with 1000 it
  // has 1001 and is refused. The cases put the file first and last to show that its position does
  // not matter.
  const Case cases[] = {
      {"the file and 999 empty parts after it", 0, 999, true},
      {"the file after 999 empty parts", 999, 0, true},
      {"the file and 1,000 empty parts after it", 0, 1000, false},
      {"the file after 1,000 empty parts", 1000, 0, false},
  };
  for (const auto& c : cases) {
    dropTemplate("tpl1");
    auto r = uploadBody(repeat(empty, c.before) + filePart(file) + repeat(empty, c.after) + "--" + kBoundary + "--\r\n");
    if (c.taken) {
      EXPECT_EQ(r.raw, R"({"statusCode":"OK","data":[]})") << c.what;
      EXPECT_EQ(count("select id from request_template where id='tpl1'"), 1) << c.what;
    } else {
      EXPECT_EQ(r.httpStatus, 500) << c.what;
      // The whole answer is compared, so the code, the message and the null data are fixed
      // together.
      EXPECT_EQ(r.raw,
                R"({"statusCode":"PARAM_HANDLE_ERROR","statusMessage":"Http read upload file fail:multipart: more than 1000 parts","data":null})")
          << c.what;
      EXPECT_EQ(count("select id from request_template where id='tpl1'"), 0) << c.what;
    }
  }
}

// --- two-phase import ------------------------------------------------------------------------

TEST_F(TemplateExportTest, StoredUnconfirmedTemplateIsReplacedOnlyAfterConfirmation) {
  seed("tpl1", "created", 2);
  auto file = exported("tpl1");
  // The new name tells the file's version from the stored one after the replacement.
  file["requestTemplate"].as_object()["name"] = "Deploy app, imported";
  // A request, its task and its log entry hang on the stored template. The upload must leave them
  // alone, and the confirmation must delete them along with the template.
  sql("insert into request(id,name,request_template) values ('req1','r','tpl1')");
  sql("insert into task(id,name,request,task_template) values ('task1','t','req1','tpl1-t1')");
  sql("insert into operation_log(id,request,operation) values ('log1','req1','create')");
  // Taken after the last change to the stored rows, so that a difference later could come only
  // from the upload.
  std::string before = snapshot("tpl1");

  auto first = upload(bj::serialize(file));
  ASSERT_EQ(first.httpStatus, 200);
  ASSERT_EQ(first.code(), "CONFIRM") << first.raw;
  std::string confirmToken = first.dataText();
  EXPECT_TRUE(std::regex_match(confirmToken, std::regex("[0-9a-f]{16}"))) << confirmToken;
  EXPECT_EQ(snapshot("tpl1"), before) << "the first call writes nothing";
  EXPECT_EQ(count("select id from request"), 1);

  auto done = confirm(confirmToken);
  EXPECT_EQ(done.raw, "{\"statusCode\":\"OK\",\"data\":[]}");
  auto tpl = rows("select * from request_template where id='tpl1'");
  ASSERT_EQ(tpl.size(), 1u);
  EXPECT_EQ(tpl[0]["name"], "Deploy app, imported");
  EXPECT_EQ(tpl[0]["del_flag"], "0");
  EXPECT_EQ(count("select id from request"), 0);
  EXPECT_EQ(count("select id from task"), 0);
  EXPECT_EQ(count("select id from operation_log"), 0);
  EXPECT_EQ(count("select id from task_template where request_template='tpl1'"), 2);

  // A spent token and one that was not handed out get the same answer.
  auto again = confirm(confirmToken);
  EXPECT_EQ(again.code(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(again.message(), "Fetch input cache fail,please refersh and try again ");
  EXPECT_EQ(confirm("0000000000000000").message(), "Fetch input cache fail,please refersh and try again ");
}

TEST_F(TemplateExportTest, ConfirmedTemplateIsNeverReplaced) {
  seed("tpl1", "confirm", 2);
  std::string file = exportFile("tpl1").raw;
  std::string before = snapshot("tpl1");
  // The upload itself refuses here, so no token is handed out and there is nothing to confirm
  // later. The message names the template with its name and version.
  auto r = upload(file);
  EXPECT_EQ(r.code(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(r.message(), "RequestTemplate:Deploy app v2 already confirm ");
  EXPECT_EQ(snapshot("tpl1"), before);
}

// A confirmation that fails changes nothing and leaves its token for another
// try: once the cause is gone (the database is back, the process is usable
// again), the same token imports the file; only a committed import spends it.
TEST_F(TemplateExportTest, FailedConfirmationKeepsTheStoredTemplateAndTheToken) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::string message;  // of the failed confirmation (a prefix where the database names the cause)
    std::function<void()> mend;  // none: the retry fails the same way
    bool databaseDown = false;
  };
  // In the first three cases something changes between the two calls, in the database or in the
  // platform core. In the last the database is away during the confirmation alone.
  const std::vector<Case> cases = {
      {"confirmed meanwhile", [] { sql("update request_template set status='confirm' where id='tpl1'"); },
       "confirm status can not delete", [] { sql("update request_template set status='created' where id='tpl1'"); }},
      {"deleted meanwhile", [] { sql("delete from request_template where id='tpl1'"); },
       "Can not find request template with id:tpl1 ", nullptr},
      {"process gone", [] { usable({}); }, "Reqeust process:Deploy can not find! ",
       [] { usable({{"P-new", "K-new", "Deploy"}}); }},
      {"database down", [] {}, "Try to query database fail,", [] {}, true},
  };
  for (const auto& c : cases) {
    // The cases share one test, so the fixture's setup is called by hand to give each a fresh
    // database and fresh scripted answers.
    SetUp();
    seed("tpl1");
    auto first = upload(exportFile("tpl1").raw);
    ASSERT_EQ(first.code(), "CONFIRM") << c.what;
    c.meanwhile();
    std::string before = snapshot("tpl1");
    Reply failed;
    {
      // The outage lasts for this block. It must be over before the snapshot below, which reads
      // from the same database.
      std::optional<test::DatabaseOutage> outage;
      if (c.databaseDown) outage.emplace();
      failed = confirm(first.dataText());
    }
    EXPECT_EQ(failed.code(), "SERVER_HANDLE_ERROR") << c.what;
    EXPECT_EQ(failed.message().substr(0, c.message.size()), c.message) << c.what << ": " << failed.message();
    if (c.databaseDown) EXPECT_GT(failed.message().size(), c.message.size() + 1) << c.what << ": the cause follows";
    EXPECT_EQ(snapshot("tpl1"), before) << c.what << ": nothing of the deletion stays";
    if (!c.mend) {
      // A lost token would give the message about the input cache. Getting the first failure's
      // message again shows that the token was still found.
      EXPECT_EQ(confirm(first.dataText()).message(), failed.message()) << c.what << ": the token is still there";
      continue;
    }
    c.mend();
    auto retried = confirm(first.dataText());
    EXPECT_EQ(retried.code(), "OK") << c.what << ": " << retried.message();
    EXPECT_EQ(cell("select status from request_template where id='tpl1'", "status"), "created") << c.what;
    EXPECT_EQ(confirm(first.dataText()).message(), "Fetch input cache fail,please refersh and try again ")
        << c.what << ": spent by the import that committed";
  }
}

// A template confirmed while the confirmation of its replacement waits for
// the platform core stays as it is: the replacement reads what it deletes
// again, with the rows locked, in its own transaction.
TEST_F(TemplateExportTest, ATemplateConfirmedWhileItsReplacementWaitsIsNotReplaced) {
  seed("tpl1");
  auto first = upload(exportFile("tpl1").raw);
  ASSERT_EQ(first.code(), "CONFIRM");
  // Set after the upload, so that just the confirmation is held up, for 1500 ms.
  env->core().delay("GET", "/platform/v1/process/definitions*", std::chrono::milliseconds(1500));
  Reply confirmed;
  std::thread confirming([&] { confirmed = confirm(first.dataText()); });
  // The change below comes at about 500 ms, while the confirmation is still waiting for the
  // process list until 1500 ms. A status read before that wait would then be out of date.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The confirm of another call, committed meanwhile.
  sql("update request_template set status='confirm' where id='tpl1'");
  std::string before = snapshot("tpl1");
  // The thread writes the reply, so it may be read only after the join.
  confirming.join();
  EXPECT_EQ(confirmed.code(), "SERVER_HANDLE_ERROR") << confirmed.raw;
  EXPECT_EQ(confirmed.message(), "confirm status can not delete");
  EXPECT_EQ(snapshot("tpl1"), before);
  EXPECT_EQ(cell("select status from request_template where id='tpl1'", "status"), "confirm");
}

// A confirm that comes while the replacement's transaction runs waits for it
// (the template row is locked before anything is deleted): whichever goes
// first, the confirm is not lost.
TEST_F(TemplateExportTest, AConfirmDuringTheReplacementsTransactionIsNotLost) {
  seed("tpl1");
  auto first = upload(exportFile("tpl1").raw);
  ASSERT_EQ(first.code(), "CONFIRM");
  // The delete of the task templates, inside the replacement's transaction, takes a second.
  sql("create trigger task_template_slow before delete on task_template for each row set @slept = sleep(0.5)");
  // The trigger would slow the deletes of later tests as well. The destructor removes it even when
  // a fatal check leaves the test early.
  struct Drop {
    ~Drop() { sql("drop trigger if exists task_template_slow"); }
  } drop;
  Reply replaced;
  std::thread confirming([&] { replaced = confirm(first.dataText()); });
  // Once the replacement is deleting, the confirm of another call.
  bool deleting = false;
  // The trigger's sleep shows up in the server's process list, which is the sign that the deletion
  // is under way. The search is limited to this database, leaves out its own connection and gives
  // up after 300 rounds of 10 ms, about three seconds.
  for (int i = 0; i < 300 && !deleting; ++i) {
    deleting = count("select 1 from information_schema.processlist where state='User sleep' and db=database() and "
                     "id<>connection_id()") > 0;
    if (!deleting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This statement blocks on the locked template row until the replacement commits, and then
  // changes the newly imported row.
  if (deleting) sql("update request_template set status='confirm' where id='tpl1'");
  confirming.join();
  // Checked after the join, because leaving the test with a thread still running would end the
  // whole program.
  ASSERT_TRUE(deleting) << "the replacement's transaction was not seen: " << replaced.raw;
  EXPECT_EQ(replaced.code(), "OK") << replaced.raw;
  // The import writes the status created. Finding confirm shows that the waiting update took
  // effect after it.
  EXPECT_EQ(cell("select status from request_template where id='tpl1'", "status"), "confirm");
}

TEST_F(TemplateExportTest, ReplacingNeedsAManageRoleAtBothCalls) {
  seed("tpl1");
  std::string file = exportFile("tpl1").raw;
  // A stored template may be replaced only by someone who manages it, so Bob is refused at the
  // upload already, unlike Carol, who imported into an empty database.
  auto refused = upload(file, token("bob", {"USER"}));
  EXPECT_EQ(refused.code(), "DATA_PERMISSION_ERROR");
  EXPECT_EQ(refused.message(), "Row data permission deny ");

  // The manage role is checked again when the token is spent.
  auto first = upload(file, token("alice", {"MGR"}));
  ASSERT_EQ(first.code(), "CONFIRM");
  std::string before = snapshot("tpl1");
  // The user is the one who uploaded, now without MGR. The refusal therefore comes from the role
  // check and not from the token belonging to somebody else.
  auto r = confirm(first.dataText(), token("alice", {"USER"}));
  EXPECT_EQ(r.code(), "DATA_PERMISSION_ERROR");
  EXPECT_EQ(r.message(), "Row data permission deny ");
  EXPECT_EQ(snapshot("tpl1"), before);
}

TEST_F(TemplateExportTest, ConfirmTokenBelongsToItsUploaderAndExpires) {
  seed("tpl1");
  std::string file = exportFile("tpl1").raw;
  const std::string fetchFail = "Fetch input cache fail,please refersh and try again ";

  // Another user cannot spend it, and trying does not spend it.
  auto first = upload(file, token("alice"));
  ASSERT_EQ(first.code(), "CONFIRM");
  // The other user holds the manage role, so it is the ownership of the token that stops the call.
  // The message is that of an unknown token.
  EXPECT_EQ(confirm(first.dataText(), token("mallory", {"MGR"})).message(), fetchFail);
  EXPECT_EQ(confirm(first.dataText(), token("alice")).code(), "OK");

  // 30 minutes after it was given it is gone.
  seed("tpl2");
  auto start = std::chrono::steady_clock::now();
  // Atomic because the server reads the clock while handling a call and the test moves it in
  // between.
  std::atomic<int> minutes{0};
  services::setImportClock([&] { return start + std::chrono::minutes(minutes.load()); });
  // The import just confirmed left tpl1 stored in status created, so the same file waits for a
  // confirmation once more. Its token dates from minute 0.
  auto fresh = upload(file);
  ASSERT_EQ(fresh.code(), "CONFIRM");
  minutes = 29;
  auto kept = upload(exportFile("tpl2").raw);
  ASSERT_EQ(kept.code(), "CONFIRM");
  // The first token is now exactly 30 minutes old and no longer valid, which puts the limit itself
  // outside the lifetime.
  minutes = 30;
  EXPECT_EQ(confirm(fresh.dataText()).message(), fetchFail);
  // The second token was given at minute 29, so it is 58 - 29 = 29 minutes old and still good.
  minutes = 58;
  EXPECT_EQ(confirm(kept.dataText()).code(), "OK");
}

TEST_F(TemplateExportTest, OnlyTheLatestUploadOfATemplateWaits) {
  seed("tpl1");
  seed("tpl2");
  std::string file1 = exportFile("tpl1").raw;
  std::string file2 = exportFile("tpl2").raw;
  auto a = upload(file1);
  // The upload of tpl2 lies between the two of tpl1, which shows that the second one drops the
  // pending import of its own template and no other.
  auto other = upload(file2);
  auto b = upload(file1);
  ASSERT_EQ(a.code(), "CONFIRM");
  ASSERT_EQ(b.code(), "CONFIRM");
  ASSERT_EQ(other.code(), "CONFIRM");
  EXPECT_NE(a.dataText(), b.dataText());
  EXPECT_EQ(confirm(a.dataText()).message(), "Fetch input cache fail,please refersh and try again ");
  EXPECT_EQ(confirm(b.dataText()).code(), "OK");
  EXPECT_EQ(confirm(other.dataText()).code(), "OK") << "a pending import of another template stays";
}

TEST_F(TemplateExportTest, ConcurrentConfirmationsSpendATokenOnce) {
  seed("tpl1");
  auto first = upload(exportFile("tpl1").raw);
  ASSERT_EQ(first.code(), "CONFIRM");
  std::atomic<int> ok{0}, fetchFail{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Eight calls race for one token. One must import and the other seven must find it spent; as
      // 1 + 7 = 8, no call may end in a different way, such as a database error.
      auto r = confirm(first.dataText());
      if (r.code() == "OK") ++ok;
      if (r.message() == "Fetch input cache fail,please refersh and try again ") ++fetchFail;
    });
  }
  // The threads use the reply and the counters of this function, so they have to end before the
  // counters are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(fetchFail.load(), 7);
}

// --- crafted files -----------------------------------------------------------------------------

TEST_F(TemplateExportTest, CraftedFileChangesNothingOutsideTheImport) {
  seed("victim");
  seed("tpl1");
  auto base = exported("tpl1");
  const std::string victim = snapshot("victim");
  // Returns a reference, so that a case edits the file itself and not a copy of the row.
  auto at = [](bj::object& f, const char* list, size_t i) -> bj::object& { return f[list].as_array()[i].as_object(); };

  struct Case {
    const char* what;
    std::function<void(bj::object&)> craft;
    bool imported;  // true: the import goes through, tied to tpl1
  };
  // Two groups of cases. A row that points into another template's forms or task templates, or a
  // form without a user, gets the file refused. An owner field or a role row's id that the import
  // derives itself is ignored, and the row is stored under tpl1.
  const std::vector<Case> cases = {
      {"item in another template's form",
       [&](bj::object& f) { at(f, "formItemTemplate", 0)["formTemplate"] = "victim-f0"; },
       false},
      {"task template role of another template's task template",
       [&](bj::object& f) { at(f, "taskTemplateRole", 0)["taskTemplate"] = "victim-t1"; }, false},
      {"task template using another template's form",
       [&](bj::object& f) { at(f, "taskTemplate", 0)["formTemplate"] = "victim-f1"; }, false},
      {"template using another template's form",
       [&](bj::object& f) { f["requestTemplate"].as_object()["formTemplate"] = "victim-f0"; }, false},
      {"form with another template's form id", [&](bj::object& f) {
         // The form is renamed in its own row, in its items and in the template, so the file
         // agrees with itself. What must stop it is that the id is already stored for the victim.
         auto rename = [](bj::value& v) {
           if (v == bj::value("tpl1-f0")) v = "victim-f0";
         };
         for (auto& form : f["formTemplate"].as_array()) rename(form.as_object()["id"]);
         for (auto& item : f["formItemTemplate"].as_array()) rename(item.as_object()["formTemplate"]);
         rename(f["requestTemplate"].as_object()["formTemplate"]);
       },
       false},
      {"form used by no template", [&](bj::object& f) {
         // A copy under a new id that neither the template nor a task template refers to.
         bj::object extra = at(f, "formTemplate", 0);
         extra["id"] = "tpl1-extra";
         f["formTemplate"].as_array().push_back(extra);
       },
       false},
      {"template roles naming another template", [&](bj::object& f) {
         for (auto& row : f["requestTemplateRole"].as_array()) {
           auto& role = row.as_object();
           role["requestTemplate"] = "victim";
           role["id"] = "victim__" + std::string(role["role"].as_string()) + "__" +
                        std::string(role["roleType"].as_string());
         }
       },
       true},
      {"task template naming another template",
       [&](bj::object& f) { at(f, "taskTemplate", 0)["requestTemplate"] = "victim"; }, true},
      {"task template role with another row's id", [&](bj::object& f) {
         at(f, "taskTemplateRole", 0)["id"] = "victim-t1__USER__USE";
       },
       true},
  };
  for (const auto& c : cases) {
    // Removes what an accepted case stored, so that the next upload imports at once and is not
    // held for confirmation.
    dropTemplate("tpl1");
    bj::object file = base;
    c.craft(file);
    auto r = upload(bj::serialize(file));
    EXPECT_EQ(r.code(), c.imported ? "OK" : "SERVER_HANDLE_ERROR") << c.what << ": " << r.raw;
    // Checked whether the file was taken or refused: the other template's rows must read the same
    // as before the loop.
    EXPECT_EQ(snapshot("victim"), victim) << c.what;
    if (c.imported) {
      EXPECT_EQ(count("select id from task_template where request_template='tpl1'"), 2) << c.what;
      auto roles = rows("select id,request_template,`role`,role_type from request_template_role where "
                        "request_template='tpl1'");
      // The file has three role rows and GONE is not a local role, so those for MGR and USER
      // remain.
      EXPECT_EQ(roles.size(), 2u) << c.what;
      for (const auto& row : roles) {
        // The id has to be rebuilt from the stored row's own values, for example tpl1__MGR__MGMT,
        // whatever id the file gave it.
        EXPECT_EQ(row.at("id"), "tpl1__" + row.at("role") + "__" + row.at("role_type")) << c.what;
      }
      for (const auto& row : rows("select id,task_template,`role`,role_type from task_template_role where "
                                  "task_template like 'tpl1-%'")) {
        EXPECT_EQ(row.at("id"), row.at("task_template") + "__" + row.at("role") + "__" + row.at("role_type"))
            << c.what;
      }
    } else {
      EXPECT_EQ(count("select id from request_template where id='tpl1'"), 0) << c.what;
      EXPECT_EQ(count("select id from form_template where id like 'tpl1-%'"), 0) << c.what;
    }
  }
}

TEST_F(TemplateExportTest, CraftedConfirmationReplacesOnlyItsOwnTemplate) {
  seed("victim");
  seed("tpl1");
  auto file = exported("tpl1");
  // Both rows claim to belong to the other template. The replacement deletes and writes under tpl1
  // alone, so the two task templates end up there and the victim is untouched.
  file["taskTemplate"].as_array()[0].as_object()["requestTemplate"] = "victim";
  file["requestTemplateRole"].as_array()[0].as_object()["requestTemplate"] = "victim";
  const std::string victim = snapshot("victim");
  auto first = upload(bj::serialize(file));
  ASSERT_EQ(first.code(), "CONFIRM");
  EXPECT_EQ(confirm(first.dataText()).code(), "OK");
  EXPECT_EQ(snapshot("victim"), victim);
  EXPECT_EQ(count("select id from task_template where request_template='tpl1'"), 2);
}

// --- round trip -----------------------------------------------------------------------------------

// The file with what an import renews blanked, every list in id order.
bj::object normalised(bj::object file) {
  // Keeps the type of a blanked field, 0 for an integer and "" for anything else, and adds no key
  // that is absent. A key that one file lacks therefore still shows as a difference.
  auto blank = [](bj::object& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      if (o.contains(k)) o[k] = o[k].is_int64() ? bj::value(0) : bj::value("");
    }
  };
  auto& tpl = file["requestTemplate"].as_object();
  // The fields that an import sets itself: status and times, the user, the binding to the local
  // process and the delete flag.
  blank(tpl, {"status", "confirmTime", "procDefId", "procDefKey", "createdBy", "createdTime", "updatedBy",
              "updatedTime", "delFlag"});
  blank(file["requestTemplateGroup"].as_object(),
        {"manageRole", "createdBy", "createdTime", "updatedBy", "updatedTime"});
  for (const char* list : {"formTemplate", "formItemTemplate", "requestTemplateRole", "taskTemplate",
                           "taskTemplateRole"}) {
    auto& arr = file[list].as_array();
    for (auto& row : arr) {
      // One list of keys serves the five kinds of rows, as keys that a row does not have are
      // skipped. The node definition id is blanked because it follows the local process.
      blank(row.as_object(), {"createdBy", "createdTime", "updatedBy", "updatedTime", "nodeDefId", "delFlag"});
    }
    // The comparison is made on text, so the order of rows must not count.
    std::sort(arr.begin(), arr.end(), [](const bj::value& a, const bj::value& b) {
      return std::string(a.at("id").as_string()) < std::string(b.at("id").as_string());
    });
  }
  return file;
}

TEST_F(TemplateExportTest, ExportImportExportGivesTheSameFile) {
  seed("tpl1", "confirm", 2);
  sql("insert into `role`(id,display_name) values ('GONE','Back again')");
  auto original = exported("tpl1");
  wipe();
  // The three roles of the file are known here. If one were missing, its rows would be dropped on
  // import and the second export could not equal the first.
  sql("insert into `role`(id,display_name) values ('MGR','M'),('USER','U'),('GONE','G')");
  ASSERT_EQ(upload(bj::serialize(original)).code(), "OK");
  auto again = exported("tpl1");

  // The function takes the file by value, so both originals stay complete for the checks below and
  // for the second import.
  EXPECT_EQ(bj::serialize(normalised(again)), bj::serialize(normalised(original)));
  // The blanked fields would hide a wrong value, so the important ones are checked by themselves:
  // the status is reset, the process is the local one and the known manage role is kept.
  EXPECT_EQ(again["requestTemplate"].at("status"), bj::value("created"));
  EXPECT_EQ(again["requestTemplate"].at("procDefId"), bj::value("P-new"));
  EXPECT_EQ(again["requestTemplateGroup"].at("manageRole"), bj::value("MGR"));

  // The second file imports into a fresh database the same way again.
  wipe();
  sql("insert into `role`(id,display_name) values ('MGR','M'),('USER','U'),('GONE','G')");
  ASSERT_EQ(upload(bj::serialize(again)).code(), "OK");
  // Compared with the first file and not the second, so a small drift at each pass would show.
  EXPECT_EQ(bj::serialize(normalised(exported("tpl1"))), bj::serialize(normalised(original)));
}

}  // namespace
