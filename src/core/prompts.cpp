/*
 * Holds two fixed texts: the table that gives ten Chinese preset names their English name and
 * scene, and the Chinese instruction that asks a vision model for labels as strict JSON. Both are
 * compile-time constants inside functions, so the references, pointers and views handed out stay
 * valid for the whole run and need no locking. The lookup walks the table that prompt_template_en
 * returns and points into it.
 */
#include "core/prompts.hpp"

namespace morvat::prompts {

const std::array<TemplateEnglish, 10>& prompt_template_en() {
  // The size 10 also stands in the header's return type, so a new row changes both. A row too few
  // still compiles and leaves an entry of empty views, which a lookup of an empty name would then
  // find.
  static constexpr std::array<TemplateEnglish, 10> table = {{
    {"多机位九宫格", "9-Angle Multi-Camera Grid",
     "Show the same subject or scene from 9 camera angles for character turnarounds, product views, or space scouting."},
    {"多机位九宫格4K", "9-Angle Multi-Camera Grid 4K",
     "A high-resolution 9-angle reference sheet for print-grade output, large displays, and fine material study."},
    {"剧情推演四宫格", "4-Panel Story Progression",
     "Preview four consecutive story beats or emotional stages for storyboard planning and narrative rhythm tests."},
    {"角色脸部三视图", "Character Face 3-View Sheet",
     "Front, side, and three-quarter face references for Actor ID locking and expression consistency."},
    {"产品三视图", "Product 3-View Sheet",
     "Front, side, and top product views for industrial design, ecommerce detail pages, and technical documents."},
    {"25宫格连贯分镜", "25-Panel Continuous Storyboard",
     "A full 5x5 storyboard for continuous scene or action flow, useful for film previews and motion continuity tests."},
    {"电影级光影校正", "Cinematic Lighting Comparison",
     "Compare the same subject or scene under different lighting conditions for mood, color, and lighting choices."},
    {"角色设定参考表（胸口特写+全身三视图）", "Character Reference Sheet: Portrait + Full-Body Views",
     "A consistency reference combining a face anchor and full-body front, side, and back views for Actor ID and costume lock."},
    {"6种基础表情胸像（2×3六宫格）", "6 Basic Expression Busts",
     "Six basic expressions of the same character for expression consistency, emotion baselines, and Seedance Talk-to-Edit reference."},
    {"360全景图", "360 Panorama VR Image",
     "Generate a seamless 360-degree VR panorama with continuous left and right edges and natural pole transitions."},
  }};
  return table;
}

const TemplateEnglish* prompt_template_en_for(std::string_view chinese_name) {
  for (const TemplateEnglish& entry : prompt_template_en()) {
    // Compares whole names byte for byte, so "多机位九宫格4K" passes over the first row, which is only
    // its beginning, and matches the second.
    if (entry.chinese_name == chinese_name) return &entry;
  }
  return nullptr;
}

std::string_view asset_classification_prompt() {
  // Adjacent literals join into one text, so a line added in the middle needs its own "\n". A
  // category key renamed here must change in ASSET_CLASSIFICATION_DIMENSION_NAMES too, or the
  // model answers with a key that has no label.
  static constexpr std::string_view text =
    "请识别这张图片，输出严格 JSON，不要 Markdown，不要解释。\n"
    "目标是给素材库做非常全面的筛选分类。所有字段都用中文短标签数组，尽量具体但不要虚构。\n"
    "JSON 结构：\n"
    "{\n"
    "  \"summary\": \"一句话描述\",\n"
    "  \"categories\": {\n"
    "    \"environment\": [\"室内/室外/自然/城市/棚拍/商业空间等环境大类\"],\n"
    "    \"scene\": [\"室内/室外/棚拍/街景/自然/商业空间等\"],\n"
    "    \"space\": [\"卧室/餐厅/客厅/厨房/浴室/办公室/店铺/展厅/户外道路等\"],\n"
    "    \"subject\": [\"人物/模特/产品/家具/建筑/食物/动物/车辆/植物等\"],\n"
    "    \"model\": [\"无人/单人模特/多人模特/男性模特/女性模特/儿童模特/半身模特/全身模特/手部模特等\"],\n"
    "    \"people\": [\"无人/单人/多人/男性/女性/儿童/半身/全身/手部特写等\"],\n"
    "    \"style\": [\"写实/摄影/插画/3D/极简/奢华/复古/现代/电商/电影感等\"],\n"
    "    \"lighting\": [\"自然光/硬光/柔光/逆光/侧光/夜景/暖光/冷光/高对比/低对比等\"],\n"
    "    \"color\": [\"白色/黑色/暖色/冷色/高饱和/低饱和/莫兰迪/金属色等\"],\n"
    "    \"composition\": [\"近景/中景/远景/俯拍/仰拍/正面/侧面/居中/留白/对称/特写等\"],\n"
    "    \"mood\": [\"温馨/高级/清爽/科技/自然/浪漫/神秘/活力/安静等\"],\n"
    "    \"use_case\": [\"广告/电商主图/海报/社媒/样机/参考图/背景/角色参考/空间参考等\"],\n"
    "    \"objects\": [\"画面中重要物体\"],\n"
    "    \"materials\": [\"木材/金属/玻璃/布料/皮革/石材/陶瓷等\"],\n"
    "    \"quality\": [\"高清/模糊/低清/噪点/水印/截图/透明背景等\"]\n"
    "  },\n"
    "  \"tags\": [\"综合关键词，20个以内\"]\n"
    "}\n"
    "要求：只返回可解析 JSON；每个数组最多 8 项；如果不确定就省略该标签。";
  return text;
}

}  // namespace morvat::prompts
