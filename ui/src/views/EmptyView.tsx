// The frame of a view that is not built yet.
export function EmptyView({ name }: { name: string }) {
  return <div class={`p-view p-view--${name}`} data-view={name} />;
}
